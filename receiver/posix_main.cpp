// Program entry on POSIX hosts: the arguments joined by blanks, as Windows
// hands the command line to WinMain, which answers --help and --version.

#include <string>

#include "platform/command_line.h"

#include "receiver/receiver.h"

int main(int argc, char **argv)
{
    std::string command_line = JoinedArguments(argc, argv);
    return WinMain(GetModuleHandleA(nullptr), nullptr, command_line.data(), SW_SHOWDEFAULT);
}
