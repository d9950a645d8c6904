// The receiver's command line.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "options/option_text.h"
#include "receiver/receiver.h"

// Turns the command line into a ReceiverOptions, or into one sentence saying what was wrong with
// it. ParseReceiverOptions hands the text to WalkOptions with the table kOptions; for a matched
// word it steps past the prefix, reads the value where the option takes one, and calls the table's
// handler, which checks the value and stores it in its own field. Handlers write straight into the
// caller's struct, so after a failure the fields set by earlier words stay set, and the result is
// usable only when true comes back. The one rule that spans two options is checked after the walk.
const char *const RECEIVER_USAGE =
    "tolvane-receiver " TOLVANE_VERSION "\n"
    "usage: tolvane-receiver [/sr=RATE] [/ch=CHANNELS] [/consume=realtime|fast|none] [/seconds=N]\n"
    "                        [/report=FILE] [/wav=FILE] [/capture=FILE] [/latency=MS] [/play]\n"
    "A receiving window of class \"" RECEIVER_CLASS_NAME "\" that takes the test sender's blocks and checks them.\n"
    "  /sr=RATE        sample rate the buffer starts with (22050)\n"
    "  /ch=CHANNELS    channel count the buffer starts with, 1 to 4 (2)\n"
    "  /consume=PACE   how fast the consumer reads the ring: realtime (default), fast or none\n"
    "  /seconds=N      close after N seconds (default: run until closed)\n"
    "  /report=FILE    write a summary as JSON at exit\n"
    "  /wav=FILE       record the consumed frames as a 32-bit float WAV file\n"
    "  /capture=FILE   append every message received to a capture file (tolvane-probe /replay= sends it again)\n"
    "  /latency=MS     keep about MS milliseconds of frames waiting: the free space answered is the room\n"
    "                  below that; with /play, MS is what is heard, the output's buffers included. Raised\n"
    "                  to the floor of a 50 ms tick and 30 ms for a late one (80 ms; 1024 frames more\n"
    "                  below 20480 samples/s), below which the ring runs dry. tolvane-probe's\n"
    "                  rows on the free space then fail by design\n"
    "  /play           play the consumed frames (channels 0 and 1) through the system's audio, which then\n"
    "                  sets the pace; without a sound server it says so and goes on silently\n"
    "Values with blanks go in double quotes: /wav=\"my take.wav\".\n"
    "--version prints the version, --help this text.\n";

namespace {

bool ParseNumber(const std::string &value, double low, double high, double *number)
{
    // strtod skips leading blanks and reads words such as "inf" and "nan"; asking for a digit,
    // point or sign first turns those away, and an empty value too.
    if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '.' ||
                           value[0] == '+' || value[0] == '-')) {
        return false;
    }
    char *end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    // The whole value must be used up, so "48000x" fails at the x. The range is tested in the
    // negated form because a NaN, which "+nan" still yields, compares false with both bounds and
    // so is refused; "-inf" and "+inf" fall outside them.
    if (end == value.c_str() || *end != '\0' || !(parsed >= low && parsed <= high)) {
        return false;
    }
    *number = parsed;
    return true;
}

// A number in [low, high] into *field; else the error says what was wanted.
bool TakeNumber(const std::string &value, double low, double high, const char *wanted, double *field,
                std::string *error)
{
    // Parsed into a local first, so a refused value leaves the field at what it held before.
    double number = 0.0;
    if (!ParseNumber(value, low, high, &number)) {
        *error = std::string(wanted) + ", not \"" + value + "\"";
        return false;
    }
    *field = number;
    return true;
}

bool TakeRate(const std::string &value, ReceiverOptions *options, std::string *error)
{
    return TakeNumber(value, 1.0, 1e7, "/sr= takes a rate from 1 to 10000000 samples per second",
                      &options->sample_rate, error);
}

bool TakeChannels(const std::string &value, ReceiverOptions *options, std::string *error)
{
    double number = 0.0;
    // The range test runs first, so the cast only sees 1 to 4. "2.0" passes as 2, while "2.5"
    // casts to 2, differs from itself and is refused.
    if (!ParseNumber(value, 1.0, 4.0, &number) || number != static_cast<int32_t>(number)) {
        *error = "/ch= takes a channel count from 1 to 4, not \"" + value + "\"";
        return false;
    }
    options->channels = static_cast<int32_t>(number);
    return true;
}

bool TakePace(const std::string &value, ReceiverOptions *options, std::string *error)
{
    if (value == "realtime") {
        options->pace = ConsumePace::Realtime;
    } else if (value == "fast") {
        options->pace = ConsumePace::Fast;
    } else if (value == "none") {
        options->pace = ConsumePace::None;
    } else {
        *error = "/consume= takes realtime, fast or none, not \"" + value + "\"";
        return false;
    }
    return true;
}

bool TakeSeconds(const std::string &value, ReceiverOptions *options, std::string *error)
{
    // 0 is accepted and means no time limit, the same as leaving the option out.
    return TakeNumber(value, 0.0, 1e7, "/seconds= takes a number of seconds", &options->seconds, error);
}

bool TakeLatency(const std::string &value, ReceiverOptions *options, std::string *error)
{
    double number = 0.0;
    // ParseNumber's range includes its lower bound, so 0 needs its own test: in latency_ms it
    // stands for no delay asked.
    if (!ParseNumber(value, 0.0, 1e7, &number) || !(number > 0.0)) {
        *error = "/latency= takes a positive number of milliseconds, not \"" + value + "\"";
        return false;
    }
    options->latency_ms = number;
    return true;
}

bool TakePlay(const std::string &, ReceiverOptions *options, std::string *)
{
    options->play = true;
    return true;
}

// The member pointer is a template argument, so each path option gets a plain function of the
// signature the table's take pointer needs.
template <std::string ReceiverOptions::*path>
bool TakeFileName(const std::string &value, ReceiverOptions *options, std::string *)
{
    options->*path = value;
    return true;
}

struct Option {
    const char *prefix;
    bool (*take)(const std::string &value, ReceiverOptions *options, std::string *error);
    bool names_file;  // an empty value is refused
};

// A new option needs a row here, a handler and a line in RECEIVER_USAGE.
const Option kOptions[] = {
    {"/sr=", TakeRate, false},
    {"/ch=", TakeChannels, false},
    {"/consume=", TakePace, false},
    {"/seconds=", TakeSeconds, false},
    {"/report=", TakeFileName<&ReceiverOptions::report_path>, true},
    {"/wav=", TakeFileName<&ReceiverOptions::wav_path>, true},
    {"/capture=", TakeFileName<&ReceiverOptions::capture_path>, true},
    {"/latency=", TakeLatency, false},
    {"/play", TakePlay, false},
};

}  // namespace

bool ParseReceiverOptions(const char *text, ReceiverOptions *options, std::string *error)
{
    const auto names = [](const Option &option, const char *line, size_t at) {
        return OptionWordAt(option.prefix, line, at);
    };
    const bool parsed = WalkOptions(text, kOptions, names, [&](const Option &option, size_t *at) {
        *at += std::strlen(option.prefix);
        std::string value;
        // For "/play" the value stays empty and its handler ignores it.
        if (OptionTakesValue(option.prefix) && !TakeOptionValue(text, at, &value)) {
            *error = std::string(option.prefix) + " has an unclosed quote";
            return false;
        }
        if (option.names_file && value.empty()) {
            *error = std::string(option.prefix) + " needs a file name";
            return false;
        }
        return option.take(value, options, error);
    }, error);
    // Tested after the walk, so "/play /consume=fast" and "/consume=fast /play" are refused alike;
    // testing parsed first keeps an earlier error from being overwritten.
    if (parsed && options->play && options->pace != ConsumePace::Realtime) {
        *error = "/play reads at the pace of the audio device: it goes with /consume=realtime only";
        return false;
    }
    return parsed;
}
