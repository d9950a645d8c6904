// tolvane-probe: checks that a receiving application answers as the sending
// side relies on and as the receiving half of the protocol specifies, and
// replays captures.
#ifndef TOLVANE_PROBE_PROBE_H
#define TOLVANE_PROBE_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/sb_formats.h"
#include "platform/win32.h"

// One check: the behaviour it checks in plain words, what was sent, the answer
// expected and the answer seen ("no answer" for a message that had none, which
// fails the row). mode: "exact"; "tolerant" when the answer depends on a
// consumer that takes frames meanwhile (the check then allows for it);
// "skipped" when the check could not be made, seen then saying why (it counts
// as neither passed nor failed); "info" for what the probe found out.
// seconds: how long the row's messages took.
struct ProbeRow {
    std::string behaviour;
    std::string sent;
    std::string expected;
    std::string seen;
    bool pass = false;
    std::string mode = "exact";
    double seconds = 0.0;
};

struct ProbeResult {
    std::vector<ProbeRow> rows;
    bool consumes = false;
    int passed = 0;
    int failed = 0;
};

// Runs the fixed sequence of checks against `target`, sending from `self`
// (a window of the calling thread); every run has the same rows. The target's
// ring needs room: run the probe against a receiver that has just started.
// After a message that had no answer within 10 s nothing more is sent but the
// last row's query. The probe leaves the receiver's sample rate and channel
// count as it found them (a channel count outside 1 to 4 becomes 2); its last
// block is 16-bit, so the width it leaves is 16 bits, whatever it found.
ProbeResult RunProbe(HWND self, HWND target);

std::string ProbeTable(const ProbeResult &result);
std::string ProbeJson(const ProbeResult &result, const std::string &class_name);
// The table as JUnit XML, for CI systems: one test case per row (a failure with
// the expected and the seen answer, skipped rows skipped, info rows passed with
// their finding as output). `started_utc` is "YYYY-MM-DDTHH:MM:SS", `seconds`
// the probe's run time.
std::string ProbeJUnit(const ProbeResult &result, const std::string &class_name, const std::string &started_utc,
                       double seconds);

struct ProbeOptions {
    std::string class_name = RECEIVER_CLASS_NAME;  // "/class="
    std::string report_path;                       // "/report=": the table as JSON
    std::string junit_path;                        // "/junit=": the table as JUnit XML
    std::string replay_path;                       // "/replay=": send a capture's messages again
    bool fast = false;                             // "/fast": replay without the original pauses
};

bool ParseProbeOptions(const char *text, ProbeOptions *options, std::string *error);
extern const char *const PROBE_USAGE;

struct ReplayOutcome {
    int64_t messages = 0;   // in the capture
    int64_t sent = 0;
    int64_t differing = 0;  // answered otherwise than in the capture
    bool closed = false;    // a close request (WM_QUIT in the loop) ended the replay early
};

// Where the replay's table goes as it is made, a line at a time: the header,
// then each message's original answer beside the new one.
typedef void (*ReplayLineSink)(const char *line, void *context);

// Sends every message of a capture to `target` at its original pace (or at
// once with fast), gaps of more than 10 s shortened to 10 s. The pauses are
// spent in `self`'s message loop; a WM_QUIT there ends the replay. The whole
// capture is read through once before anything is sent, and again while
// sending, a record at a time: memory does not grow with its length. false
// with the reason when the capture cannot be read or a record's arrival time
// is no time or runs back (then nothing is sent), or when the capture
// changed between the two readings (then the replay stops there).
bool ReplayCapture(HWND self, HWND target, const std::string &path, bool fast, ReplayLineSink table,
                   void *table_context, ReplayOutcome *outcome, std::string *error);

#endif
