// Replays a capture: each message again to a receiver, at the pace it first
// arrived (or at once), its new answer beside the one it got then.
//
// The capture may come from anywhere: its arrival times are checked before
// anything is sent, a long gap is shortened, and the pauses wait in the
// message loop, where a close request ends them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "messaging/sb_wire.h"
#include "probe/probe.h"
#include "output/capture.h"

namespace {

constexpr double kLongestPause = 10.0;   // seconds; a longer gap in a capture is replayed as this
constexpr double kMostStepBack = 60.0;   // a clock set back this far or more means a damaged capture
constexpr double kEndUtcSecond = 253402300800.0;  // 10000-01-01: arrival times lie between 1970 and this
constexpr UINT_PTR kPauseTimer = 0x7E91;
constexpr double kLongestTimerStep = 0.2;  // seconds: each wait is at most this, then looked at again

// When each record goes, in seconds after the first: the original gaps, none
// below 0 (a clock set back a little) or above kLongestPause. Fed the records
// in order; false with the reason for an arrival time that is no time or
// runs back too far.
struct Schedule {
    bool started = false;
    double previous_arrival = 0.0;
    double at = 0.0;        // when the record just taken goes
    bool shortened = false; // its gap was longer than kLongestPause
};

bool ScheduleNext(Schedule *schedule, const CapturedRecord &record, uint64_t number, const std::string &path,
                  std::string *error)
{
    const double arrival = record.arrival_s;
    char text[160];
    if (!(arrival >= 0.0 && arrival < kEndUtcSecond)) {
        std::snprintf(text, sizeof text, ": record %llu has an arrival time that is no time (%g s since 1970)",
                      static_cast<unsigned long long>(number), arrival);
        *error = path + text;
        return false;
    }
    schedule->shortened = false;
    if (schedule->started) {
        const double gap = arrival - schedule->previous_arrival;
        if (gap <= -kMostStepBack) {
            std::snprintf(text, sizeof text, ": record %llu arrived %.3f s before record %llu",
                          static_cast<unsigned long long>(number), -gap, static_cast<unsigned long long>(number - 1));
            *error = path + text;
            return false;
        }
        schedule->at += std::clamp(gap, 0.0, kLongestPause);
        schedule->shortened = gap > kLongestPause;
    }
    schedule->started = true;
    schedule->previous_arrival = arrival;
    return true;
}

// Reads the whole capture through, checking each record and its arrival
// time; the number of records.
bool CheckCapture(const std::string &path, uint64_t *records, std::string *error)
{
    CaptureReader reader;
    if (!CaptureReaderOpen(&reader, path, error)) {
        return false;
    }
    Schedule schedule;
    CapturedRecord record;
    CaptureNext next;
    bool good = true;
    while (good && (next = CaptureReadNext(&reader, false, &record, error)) == CaptureNext::Record) {
        good = ScheduleNext(&schedule, record, reader.records, path, error);
    }
    good = good && next == CaptureNext::End;
    *records = reader.records;
    CaptureReaderClose(&reader);
    return good;
}

// Waits until `due` in the message loop; false when a close request (the
// loop's WM_QUIT) came first.
bool PauseUntil(HWND self, std::chrono::steady_clock::time_point due)
{
    using namespace std::chrono;
    for (;;) {
        const double left = duration<double>(due - steady_clock::now()).count();
        if (left <= 0.0) {
            KillTimer(self, kPauseTimer);
            return true;
        }
        const auto ms = static_cast<UINT>(std::ceil(std::min(left, kLongestTimerStep) * 1000.0));
        SetTimer(self, kPauseTimer, std::max<UINT>(ms, 1), nullptr);
        MSG message{};
        if (GetMessageA(&message, nullptr, 0, 0) <= 0) {
            KillTimer(self, kPauseTimer);
            return false;
        }
        if (!(message.message == WM_TIMER && message.wParam == kPauseTimer)) {
            DispatchMessageA(&message);
        }
    }
}

std::string Kind(const CapturedRecord &record)
{
    if (record.size < SB_TYPE_BYTES) {
        return "short";
    }
    if (sb_u32_at(record.bytes, SB_AT_MAGIC) != SAMPLE_MSG_MAGIC) {
        return "other";
    }
    const int32_t type = sb_s32_at(record.bytes, SB_AT_MSG_TYPE);
    if (type == MSG_QUERY && record.size >= SB_AT_QUERY_CODE + 4) {
        return "query " + std::to_string(sb_s32_at(record.bytes, SB_AT_QUERY_CODE));
    }
    return type >= 1 && type <= 3 ? "block " + std::to_string(type) : "type " + std::to_string(type);
}

}  // namespace

bool ReplayCapture(HWND self, HWND target, const std::string &path, bool fast, ReplayLineSink table,
                   void *table_context, ReplayOutcome *outcome, std::string *error)
{
    uint64_t records = 0;
    if (!CheckCapture(path, &records, error)) {
        return false;
    }
    CaptureReader reader;
    if (!CaptureReaderOpen(&reader, path, error)) {
        return false;
    }
    *outcome = ReplayOutcome{};
    outcome->messages = static_cast<int64_t>(records);
    char line[200];
    std::snprintf(line, sizeof line, "%7s  %10s  %-10s  %8s  %10s  %10s\n", "message", "at (s)", "kind", "bytes",
                  "answer was", "answer now");
    table(line, table_context);
    Schedule schedule;
    CapturedRecord record;
    bool good = true;
    const auto start = std::chrono::steady_clock::now();
    while (reader.records < records) {
        const CaptureNext next = CaptureReadNext(&reader, true, &record, error);
        if (next != CaptureNext::Record || !ScheduleNext(&schedule, record, reader.records, path, error)) {
            if (next == CaptureNext::End) {
                *error = path + ": it ends before record " + std::to_string(reader.records + 1);
            }
            *error += " (the capture changed while it was replayed)";
            good = false;
            break;
        }
        if (!fast && !PauseUntil(self, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(schedule.at)))) {
            outcome->closed = true;
            break;
        }
        COPYDATASTRUCT envelope{static_cast<ULONG_PTR>(record.dw_data), static_cast<DWORD>(record.size),
                                const_cast<uint8_t *>(record.bytes)};
        const auto answer = static_cast<int32_t>(SendMessageA(
            target, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&envelope)));
        ++outcome->sent;
        if (answer != record.answer) {
            ++outcome->differing;
        }
        std::snprintf(line, sizeof line, "%7llu  %10.3f  %-10s  %8u  %10d  %10d%s%s\n",
                      static_cast<unsigned long long>(reader.records), schedule.at, Kind(record).c_str(),
                      static_cast<unsigned>(record.size), record.answer, answer,
                      answer != record.answer ? "  (differs)" : "", schedule.shortened ? "  (pause shortened)" : "");
        table(line, table_context);
    }
    CaptureReaderClose(&reader);
    return good;
}
