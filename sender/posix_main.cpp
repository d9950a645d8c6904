// Program entry on POSIX hosts: the command line as Windows hands it to
// WinMain (the arguments joined by blanks); WinMain answers --help and
// --version.

#include <string>

#include "platform/command_line.h"

#include "sender/sender.h"

int main(int argc, char **argv)
{
    std::string command_line = JoinedArguments(argc, argv);
    return WinMain(GetModuleHandleA(nullptr), nullptr, command_line.data(), SW_SHOWDEFAULT);
}
