// Reading the programs' options: "/name=value" words separated by blanks,
// the names compared without regard to case. Shared by the sender's, the
// receiver's and the probe's parsers (C++ only).
#ifndef TOLVANE_OPTIONS_OPTION_TEXT_H
#define TOLVANE_OPTIONS_OPTION_TEXT_H

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

// The programs' options: "/name=" compared without regard to case (`prefix`
// in lower case).
inline bool StartsWithIgnoringCase(const char *text, const char *prefix)
{
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The value behind "name=" at text[*at]: up to the next blank, or between
// double quotes. False for a quote that does not close.
inline bool TakeOptionValue(const char *text, size_t *at, std::string *value)
{
    value->clear();
    if (text[*at] == '"') {
        const char *end = std::strchr(text + *at + 1, '"');
        if (end == nullptr) {
            return false;
        }
        value->assign(text + *at + 1, end);
        *at = static_cast<size_t>(end - text) + 1;
        return true;
    }
    while (text[*at] != ' ' && text[*at] != '\0') {
        value->push_back(text[(*at)++]);
    }
    return true;
}

#endif
