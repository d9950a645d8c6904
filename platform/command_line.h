// The command line as Windows hands it to WinMain, for entry points that get
// argv: the arguments after the program's name, joined by blanks. (Arguments
// that hold blanks lose their bounds; the programs' options have none, and
// file names in them go in double quotes.)
#ifndef TOLVANE_PLATFORM_COMMAND_LINE_H
#define TOLVANE_PLATFORM_COMMAND_LINE_H

#include <cctype>
#include <cstring>
#include <string>

inline std::string JoinedArguments(int argc, char **argv)
{
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            command_line += ' ';
        }
        command_line += argv[i];
    }
    return command_line;
}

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
