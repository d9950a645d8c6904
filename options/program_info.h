// --version and --help: words each program takes when they are all of its
// command line, before its own options (C++ only).
#ifndef TOLVANE_OPTIONS_PROGRAM_INFO_H
#define TOLVANE_OPTIONS_PROGRAM_INFO_H

#include <cstring>
#include <string>

#include "platform/console.h"

enum class ProgramInfo { none, version, help };

// What the command line (null: none) asks for: --version or --help alone,
// blanks around it allowed, or `help_alias` (e.g. "/?") when given.
inline ProgramInfo ProgramInfoAsked(const char *command_line, const char *help_alias = nullptr)
{
    if (command_line == nullptr) {
        return ProgramInfo::none;
    }
    const char *begin = command_line;
    while (*begin == ' ') {
        ++begin;
    }
    const char *end = begin + std::strlen(begin);
    while (end > begin && end[-1] == ' ') {
        --end;
    }
    const std::string word(begin, end);
    if (word == "--version") {
        return ProgramInfo::version;
    }
    if (word == "--help" || (help_alias != nullptr && word == help_alias)) {
        return ProgramInfo::help;
    }
    return ProgramInfo::none;
}

// When the command line asks for the version or the usage, shows "PROGRAM
// VERSION" or `usage` where the user sees it (ShowProgramText) and returns
// true: the program then ends, with exit code 0.
inline bool AnswerProgramInfo(const char *command_line, const char *program, const char *usage,
                              const char *help_alias = nullptr)
{
    switch (ProgramInfoAsked(command_line, help_alias)) {
    case ProgramInfo::version:
        ShowProgramText(program, (std::string(program) + " " TOLVANE_VERSION "\n").c_str());
        return true;
    case ProgramInfo::help:
        ShowProgramText(program, usage);
        return true;
    default:
        return false;
    }
}

#endif
