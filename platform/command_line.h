// The command line as Windows hands it to WinMain, for entry points that get
// argv: the arguments after the program's name, joined by blanks. (Arguments
// that hold blanks lose their bounds; the programs' options have none, and
// file names in them go in double quotes.)
#ifndef TOLVANE_PLATFORM_COMMAND_LINE_H
#define TOLVANE_PLATFORM_COMMAND_LINE_H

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

#endif
