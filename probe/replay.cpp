// Replays a capture: each message again to a receiver, at the pace it first
// arrived (or at once), its new answer beside the one it got then.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "messaging/sb_formats.h"
#include "probe/probe.h"
#include "receiver/capture.h"

namespace {

std::string Kind(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < 12) {
        return "short";
    }
    uint32_t magic;
    int32_t type;
    std::memcpy(&magic, bytes.data(), 4);
    std::memcpy(&type, bytes.data() + 8, 4);
    if (magic != SAMPLE_MSG_MAGIC) {
        return "other";
    }
    if (type == MSG_QUERY && bytes.size() >= 20) {
        int32_t code;
        std::memcpy(&code, bytes.data() + 16, 4);
        return "query " + std::to_string(code);
    }
    return type >= 1 && type <= 3 ? "block " + std::to_string(type) : "type " + std::to_string(type);
}

}  // namespace

bool ReplayCapture(HWND self, HWND target, const std::string &path, bool fast, std::string *table, int *messages,
                   int *differing, std::string *error)
{
    std::vector<CapturedRecord> records;
    if (!CaptureRead(path, &records, error)) {
        return false;
    }
    *messages = static_cast<int>(records.size());
    *differing = 0;
    char line[160];
    std::snprintf(line, sizeof line, "%7s  %10s  %-10s  %8s  %10s  %10s\n", "message", "at (s)", "kind", "bytes",
                  "answer was", "answer now");
    *table = line;
    const auto start = std::chrono::steady_clock::now();
    const double first = records.empty() ? 0.0 : records.front().arrival_s;
    for (size_t i = 0; i < records.size(); ++i) {
        CapturedRecord &record = records[i];
        const double at = record.arrival_s - first;
        if (!fast) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(at)));
        }
        COPYDATASTRUCT envelope{static_cast<ULONG_PTR>(record.dw_data), static_cast<DWORD>(record.bytes.size()),
                                record.bytes.empty() ? nullptr : record.bytes.data()};
        const auto answer = static_cast<int32_t>(SendMessageA(
            target, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&envelope)));
        if (answer != record.answer) {
            ++*differing;
        }
        std::snprintf(line, sizeof line, "%7zu  %10.3f  %-10s  %8zu  %10d  %10d%s\n", i + 1, at,
                      Kind(record.bytes).c_str(), record.bytes.size(), record.answer, answer,
                      answer != record.answer ? "  (differs)" : "");
        *table += line;
    }
    return true;
}
