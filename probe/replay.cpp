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
// below 0 (a clock set back a little) or above kLongestPause.
bool Schedule(const std::vector<CapturedRecord> &records, const std::string &path, std::vector<double> *at,
              std::string *error)
{
    at->clear();
    double when = 0.0;
    for (size_t i = 0; i < records.size(); ++i) {
        const double arrival = records[i].arrival_s;
        char text[160];
        if (!(arrival >= 0.0 && arrival < kEndUtcSecond)) {
            std::snprintf(text, sizeof text, ": record %zu has an arrival time that is no time (%g s since 1970)",
                          i + 1, arrival);
            *error = path + text;
            return false;
        }
        if (i > 0) {
            const double gap = arrival - records[i - 1].arrival_s;
            if (gap <= -kMostStepBack) {
                std::snprintf(text, sizeof text, ": record %zu arrived %.3f s before record %zu", i + 1, -gap, i);
                *error = path + text;
                return false;
            }
            when += std::clamp(gap, 0.0, kLongestPause);
        }
        at->push_back(when);
    }
    return true;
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

std::string Kind(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < SB_TYPE_BYTES) {
        return "short";
    }
    if (sb_u32_at(bytes.data(), SB_AT_MAGIC) != SAMPLE_MSG_MAGIC) {
        return "other";
    }
    const int32_t type = sb_s32_at(bytes.data(), SB_AT_MSG_TYPE);
    if (type == MSG_QUERY && bytes.size() >= SB_AT_QUERY_CODE + 4) {
        return "query " + std::to_string(sb_s32_at(bytes.data(), SB_AT_QUERY_CODE));
    }
    return type >= 1 && type <= 3 ? "block " + std::to_string(type) : "type " + std::to_string(type);
}

}  // namespace

bool ReplayCapture(HWND self, HWND target, const std::string &path, bool fast, ReplayOutcome *outcome,
                   std::string *error)
{
    std::vector<CapturedRecord> records;
    std::vector<double> schedule;
    if (!CaptureRead(path, &records, error) || !Schedule(records, path, &schedule, error)) {
        return false;
    }
    *outcome = ReplayOutcome{};
    outcome->messages = static_cast<int>(records.size());
    std::string *table = &outcome->table;
    char line[160];
    std::snprintf(line, sizeof line, "%7s  %10s  %-10s  %8s  %10s  %10s\n", "message", "at (s)", "kind", "bytes",
                  "answer was", "answer now");
    *table = line;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < records.size(); ++i) {
        CapturedRecord &record = records[i];
        const double at = schedule[i];
        if (!fast && !PauseUntil(self, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(at)))) {
            outcome->closed = true;
            break;
        }
        COPYDATASTRUCT envelope{static_cast<ULONG_PTR>(record.dw_data), static_cast<DWORD>(record.bytes.size()),
                                record.bytes.empty() ? nullptr : record.bytes.data()};
        const auto answer = static_cast<int32_t>(SendMessageA(
            target, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&envelope)));
        ++outcome->sent;
        if (answer != record.answer) {
            ++outcome->differing;
        }
        const bool shortened = i > 0 && record.arrival_s - records[i - 1].arrival_s > kLongestPause;
        std::snprintf(line, sizeof line, "%7zu  %10.3f  %-10s  %8zu  %10d  %10d%s%s\n", i + 1, at,
                      Kind(record.bytes).c_str(), record.bytes.size(), record.answer, answer,
                      answer != record.answer ? "  (differs)" : "", shortened ? "  (pause shortened)" : "");
        *table += line;
    }
    return true;
}
