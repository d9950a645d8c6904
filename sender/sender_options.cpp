// The sender's command line: /dt=, /ch= and /sr= read as the standard
// conversion reads a decimal number, the words it skips, and its usage text.

#include <cstdlib>
#include <cstring>
#include <string>

#include "options/option_text.h"
#include "sender/sender.h"

const char *const SENDER_USAGE =
    "tolvane " TOLVANE_VERSION "\n"
    "usage: tolvane [/dt=BITS] [/ch=CHANNELS] [/sr=RATE]\n"
    "Streams a frequency-modulated test tone to the window of class \"" RECEIVER_CLASS_NAME "\".\n"
    "  /dt=BITS      sample width of the blocks sent: 8, 16 (default) or 32\n"
    "  /ch=CHANNELS  fixed channel count; without it the receiver is asked every tick\n"
    "  /sr=RATE      fixed sample rate in samples per second; without it the receiver is asked\n"
    "Other words are skipped, with a warning on standard error.\n"
    "Keys: P pauses and resumes; Ctrl-C or closing the window ends it.\n"
    "--version prints the version, --help this text.\n";

namespace {

bool IsCStandardSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal number at text, as the standard conversion reads one: leading
// white space, a sign, digits with at most one decimal point (one digit at
// least), an exponent if digits follow it. Only decimal text counts (no
// "inf", "nan" or hexadecimal), so both builds read the same. The length
// used, 0 when there is no number; *value is then untouched.
size_t ReadDecimal(const char *text, double *value)
{
    size_t at = 0;
    while (IsCStandardSpace(text[at])) {
        ++at;
    }
    const size_t start = at;
    if (text[at] == '+' || text[at] == '-') {
        ++at;
    }
    size_t digits = 0;
    while (IsDigit(text[at])) {
        ++at;
        ++digits;
    }
    if (text[at] == '.') {
        ++at;
        while (IsDigit(text[at])) {
            ++at;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0;
    }
    if (text[at] == 'e' || text[at] == 'E') {
        size_t exponent = at + 1;
        if (text[exponent] == '+' || text[exponent] == '-') {
            ++exponent;
        }
        if (IsDigit(text[exponent])) {
            while (IsDigit(text[exponent])) {
                ++exponent;
            }
            at = exponent;
        }
    }
    *value = std::strtod(std::string(text + start, at - start).c_str(), nullptr);
    return at;
}

// Truncated toward zero and held to the 32-bit range.
int32_t TruncateToInt32(double value)
{
    if (!(value > -2147483649.0)) {
        return INT32_MIN;
    }
    if (!(value < 2147483648.0)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void ParseCommandLine(const char *text, std::vector<SkippedWord> *skipped)
{
    struct Option {
        const char *prefix;
        int32_t *variable;
    };
    const Option options[] = {{"/dt=", &opt_bits}, {"/ch=", &opt_channels}, {"/sr=", &opt_sample_rate}};
    if (text == nullptr) {
        return;
    }
    size_t at = 0;
    while (text[at] != '\0') {
        while (text[at] == ' ') {  // the blank only: a tab does not separate words
            ++at;
        }
        const Option *matched = nullptr;
        for (const Option &option : options) {
            if (StartsWithIgnoringCase(text + at, option.prefix)) {
                matched = &option;
                break;
            }
        }
        if (matched != nullptr) {
            at += std::strlen(matched->prefix);
            double value = 0.0;
            at += ReadDecimal(text + at, &value);
            *matched->variable = TruncateToInt32(value);
        } else {
            const size_t start = at;
            while (text[at] != ' ' && text[at] != '\0') {
                ++at;
            }
            if (skipped != nullptr) {
                skipped->push_back({start, std::string(text + start, at - start)});
            }
        }
    }
}

namespace {

const char *const kOptionNames[] = {"/dt", "/ch", "/sr"};
const char *const kOptionValues[] = {"BITS", "CHANNELS", "RATE"};

// A word as the user sees it in a warning: in double quotes, a tab as \t and
// other control characters as \xNN.
std::string Quoted(const std::string &word)
{
    std::string quoted = "\"";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            quoted += "\\x";
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 15];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The index in kOptionNames of an option name, any case; -1 for none.
int OptionNamed(const std::string &word)
{
    for (int i = 0; i < 3; ++i) {
        if (word.size() == 3 && StartsWithIgnoringCase(word.c_str(), kOptionNames[i])) {
            return i;
        }
    }
    return -1;
}

// The option a word would be with a single "/" in front of its name ("--sr=5",
// "-sr=5"): its index, or -1.
int OptionWithWrongDashes(const std::string &word)
{
    size_t dashes = 0;
    while (dashes < word.size() && dashes < 2 && word[dashes] == '-') {
        ++dashes;
    }
    if (dashes == 0 || word.size() < dashes + 3) {
        return -1;
    }
    const int index = OptionNamed("/" + word.substr(dashes, 2));
    return index >= 0 && word[dashes + 2] == '=' ? index : -1;
}

bool IsNumberWord(const std::string &word)
{
    double value = 0.0;
    return !word.empty() && ReadDecimal(word.c_str(), &value) == word.size();
}

}  // namespace

std::vector<std::string> CommandLineWarnings(const char *text, const std::vector<SkippedWord> &skipped, int32_t bits)
{
    std::vector<std::string> warnings;
    const auto say = [&warnings](const std::string &warning) {
        for (const std::string &said : warnings) {
            if (said == warning) {
                return;
            }
        }
        warnings.push_back(warning);
    };
    for (size_t i = 0; i < skipped.size(); ++i) {
        const SkippedWord &word = skipped[i];
        // The blank-separated word it lies in: a skip may start behind an
        // option's value, or where its number should have been.
        size_t begin = word.at;
        while (begin > 0 && text[begin - 1] != ' ') {
            --begin;
        }
        const std::string whole(text + begin, word.at + word.text.size() - begin);
        if (begin < word.at) {
            const std::string before(text + begin, word.at - begin);
            if (before.size() == 4 && before[3] == '=' && OptionNamed(before.substr(0, 3)) >= 0) {
                say(Quoted(whole) + ": " + Quoted(word.text) + " is not a number, so " + before +
                    " counts as 0; " + Quoted(word.text) + " is skipped");
            } else {
                say(Quoted(whole) + ": " + Quoted(word.text) + " behind the number is not understood and is skipped");
            }
            continue;
        }
        const int named = OptionNamed(word.text);
        if (named >= 0) {
            // "/sr 44100": the value as the next word, with blanks alone between.
            const size_t end = word.at + word.text.size();
            const bool value_follows =
                i + 1 < skipped.size() && IsNumberWord(skipped[i + 1].text) &&
                std::string(text + end, skipped[i + 1].at - end).find_first_not_of(' ') == std::string::npos;
            if (value_follows) {
                const std::string pair(text + word.at, skipped[i + 1].at + skipped[i + 1].text.size() - word.at);
                say(Quoted(pair) + ": not understood, skipped; the value goes behind \"=\", as in " +
                    kOptionNames[named] + "=" + skipped[i + 1].text);
                ++i;
            } else {
                say(Quoted(word.text) + ": not understood, skipped; the value goes behind \"=\", as in " +
                    kOptionNames[named] + "=" + kOptionValues[named]);
            }
            continue;
        }
        const int dashed = OptionWithWrongDashes(word.text);
        if (dashed >= 0) {
            say(Quoted(word.text) + ": not understood, skipped; the options begin with one \"/\", as in " +
                kOptionNames[dashed] + word.text.substr(word.text.find('=')));
            continue;
        }
        say(Quoted(word.text) + ": not understood, skipped" +
            (word.text.find('\t') != std::string::npos ? "; a tab does not separate words" : "") +
            " (the options are /dt=BITS, /ch=CHANNELS and /sr=RATE)");
    }
    if (bits != 8 && bits != 16 && bits != 32) {
        const std::string option = "/dt=" + std::to_string(bits);
        if (bits / 8 < 1) {
            say(option + ": no block of " + std::to_string(bits) + " bits can be sent, so nothing is sent; " +
                "the widths are 8, 16 and 32");
        } else {
            say(option + ": " + std::to_string(bits) + "-bit blocks carry no frames (8-, 16- and 32-bit ones do): " +
                "a few bare headers go out, then nothing, as the sender's ring stays full");
        }
    }
    return warnings;
}
