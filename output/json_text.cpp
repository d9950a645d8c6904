// Text as a JSON string.

#include "output/json_text.h"

#include <cstdio>

namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Bytes of the well-formed UTF-8 sequence at value[at], or 0 when none starts
// there. *taken: the bytes of its longest well-formed beginning (at least 1),
// which one replacement character stands for when the sequence is cut short.
size_t Utf8SequenceAt(const std::string &value, size_t at, size_t *taken)
{
    const auto lead = static_cast<unsigned char>(value[at]);
    *taken = 1;
    size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range: no overlong forms,
    unsigned char high = 0xBF; // no surrogates, nothing above U+10FFFF
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= value.size()) {
            return 0;
        }
        const auto next = static_cast<unsigned char>(value[at + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return 0;
        }
        *taken = i + 1;
    }
    return length;
}

}  // namespace

std::string JsonString(const std::string &value)
{
    std::string quoted = "\"";
    for (size_t at = 0; at < value.size();) {
        const char c = value[at];
        size_t taken = 1;
        const size_t length = Utf8SequenceAt(value, at, &taken);
        if (length == 0) {
            quoted += kReplacement;
            at += taken;
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            quoted += escaped;
        } else {
            quoted.append(value, at, length);
        }
        at += length;
    }
    return quoted + "\"";
}
