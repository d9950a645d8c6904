// The probe's command line, in the style of the other programs.

#include <cctype>
#include <cstring>
#include <string>

#include "options/option_text.h"
#include "probe/probe.h"

// Turns the command line into a ProbeOptions by way of a table of option words. ParseProbeOptions
// lets WalkOptions match the words, then steps past the matched word, reads a value if the word
// calls for one and passes it to the row's take function. Each option is stored as soon as it is
// read, so a later error leaves the earlier ones in place. A new option needs a row in kOptions
// and its line in this text.
const char *const PROBE_USAGE =
    "tolvane-probe " TOLVANE_VERSION "\n"
    "usage: tolvane-probe [/class=NAME] [/report=FILE] [/junit=FILE]\n"
    "       tolvane-probe /replay=CAPTURE [/fast] [/class=NAME]\n"
    "Checks a receiving application: finds its window by class name (" RECEIVER_CLASS_NAME ") and prints for each\n"
    "check pass or FAIL, what was sent, the answer expected and the answer seen. Exit code 1 when any fails.\n"
    "  /class=NAME      the receiver's window class\n"
    "  /report=FILE     the table as JSON\n"
    "  /junit=FILE      the table as JUnit XML (a test case per row), for CI systems\n"
    "  /replay=CAPTURE  send the messages of a capture (tolvane-receiver /capture=) again and show the\n"
    "                   answers beside the original ones, at their original pace (gaps over 10 s\n"
    "                   shortened to 10 s)\n"
    "  /fast            replay without the pauses\n"
    "--version prints the version, --help (or /?) this text.\n";

namespace {

// The field is a template argument, so each text option gets a plain function that fits
// Option::take; a second call for a field replaces its value.
template <std::string ProbeOptions::*field>
void TakeText(const std::string &value, ProbeOptions *options)
{
    options->*field = value;
}

void TakeFast(const std::string &, ProbeOptions *options)
{
    options->fast = true;
}

// A word that ends in '=' takes a value, which may not be empty; any other
// is a switch and must stand alone.
struct Option {
    const char *word;
    void (*take)(const std::string &value, ProbeOptions *options);
};

const Option kOptions[] = {
    {"/class=", TakeText<&ProbeOptions::class_name>},
    {"/report=", TakeText<&ProbeOptions::report_path>},
    {"/junit=", TakeText<&ProbeOptions::junit_path>},
    {"/replay=", TakeText<&ProbeOptions::replay_path>},
    {"/fast", TakeFast},
};

bool TakesValue(const Option &option)
{
    return OptionTakesValue(option.word);
}

bool Names(const Option &option, const char *text, size_t at)
{
    return OptionWordAt(option.word, text, at);
}

}  // namespace

bool ParseProbeOptions(const char *text, ProbeOptions *options, std::string *error)
{
    return WalkOptions(text, kOptions, Names, [&](const Option &option, size_t *at) {
        *at += std::strlen(option.word);
        std::string value;
        if (TakesValue(option)) {
            // For "/class=Foo" the position has moved 7 characters and stands on the F here.
            if (!TakeOptionValue(text, at, &value)) {
                *error = "an unclosed quote";
                return false;
            }
            // Refused before take runs, so "/class=" with nothing behind it leaves class_name as
            // it was.
            if (value.empty()) {
                *error = "an option without its value";
                return false;
            }
        }
        // A switch arrives here with an empty value, which TakeFast ignores.
        option.take(value, options);
        return true;
    }, error);
}
