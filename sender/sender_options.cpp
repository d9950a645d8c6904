// The sender's command line: /dt=, /ch= and /sr= read as the standard
// conversion reads a decimal number.

#include <cstdlib>
#include <cstring>
#include <string>

#include "options/option_text.h"
#include "sender/sender.h"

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

void ParseCommandLine(const char *text)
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
            while (text[at] != ' ' && text[at] != '\0') {
                ++at;
            }
        }
    }
}
