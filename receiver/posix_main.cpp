// Program entry on POSIX hosts: the arguments joined by blanks, as Windows
// hands the command line to WinMain, --help and --version.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command_line.h"

#include "receiver/receiver.h"

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tolvane-receiver " TOLVANE_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(RECEIVER_USAGE, stdout);
        return 0;
    }
    std::string command_line = JoinedArguments(argc, argv);
    return WinMain(GetModuleHandleA(nullptr), nullptr, command_line.data(), SW_SHOWDEFAULT);
}
