// The probe's command line, in the style of the other programs.

#include <cctype>
#include <cstring>

#include "platform/command_line.h"
#include "probe/probe.h"

const char *const PROBE_USAGE =
    "tolvane-probe " TOLVANE_VERSION "\n"
    "usage: tolvane-probe [/class=NAME] [/report=FILE] [/junit=FILE]\n"
    "       tolvane-probe /replay=CAPTURE [/fast] [/class=NAME]\n"
    "Checks a receiving application: finds its window by class name (TQuenrith) and prints one row per\n"
    "check: what was sent, the answer expected, the answer seen, pass or FAIL. Exit code 1 when any fails.\n"
    "  /class=NAME      the receiver's window class\n"
    "  /report=FILE     the table as JSON\n"
    "  /junit=FILE      the table as JUnit XML (a test case per row), for CI systems\n"
    "  /replay=CAPTURE  send the messages of a capture (tolvane-receiver /capture=) again and show the\n"
    "                   answers beside the original ones, at their original pace\n"
    "  /fast            replay without the pauses\n";

bool ParseProbeOptions(const char *text, ProbeOptions *options, std::string *error)
{
    if (text == nullptr) {
        return true;
    }
    size_t at = 0;
    while (text[at] != '\0') {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = at;
        std::string value;
        std::string *target = nullptr;
        size_t skip = 0;
        if (StartsWithIgnoringCase(text + at, "/class=")) {
            target = &options->class_name;
            skip = 7;
        } else if (StartsWithIgnoringCase(text + at, "/report=")) {
            target = &options->report_path;
            skip = 8;
        } else if (StartsWithIgnoringCase(text + at, "/junit=")) {
            target = &options->junit_path;
            skip = 7;
        } else if (StartsWithIgnoringCase(text + at, "/replay=")) {
            target = &options->replay_path;
            skip = 8;
        } else if (StartsWithIgnoringCase(text + at, "/fast") && (text[at + 5] == ' ' || text[at + 5] == '\0')) {
            options->fast = true;
            at += 5;
            continue;
        } else {
            while (text[end] != ' ' && text[end] != '\0') {
                ++end;
            }
            *error = "unknown option \"" + std::string(text + at, end - at) + "\"";
            return false;
        }
        at += skip;
        if (!TakeOptionValue(text, &at, &value)) {
            *error = "an unclosed quote";
            return false;
        }
        if (value.empty()) {
            *error = "an option without its value";
            return false;
        }
        *target = value;
    }
    return true;
}
