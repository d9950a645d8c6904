// Program entry on POSIX hosts: the command line as Windows hands it to
// WinMain (the arguments joined by blanks), --help and --version.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command_line.h"

#include "sender/sender.h"

// Answers the two information options itself, before WinMain is entered, and only when one is the
// sole argument in exact lower case: "--help /dt=8" makes argc 3, so both words go on to WinMain.
int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tolvane " TOLVANE_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "tolvane " TOLVANE_VERSION "\n"
            "usage: tolvane [/dt=BITS] [/ch=CHANNELS] [/sr=RATE]\n"
            "Streams a frequency-modulated test tone to the window of class \"" RECEIVER_CLASS_NAME "\".\n"
            "  /dt=BITS      sample width of the blocks sent: 8, 16 (default) or 32\n"
            "  /ch=CHANNELS  fixed channel count; without it the receiver is asked every tick\n"
            "  /sr=RATE      fixed sample rate in samples per second; without it the receiver is asked\n"
            "Keys: P pauses and resumes; Ctrl-C closes. --version prints the version.\n");
        return 0;
    }
    // WinMain takes a writable LPSTR, which data() of a non-const string gives; the local keeps
    // that buffer alive until WinMain returns, and its result becomes the exit status.
    std::string command_line = JoinedArguments(argc, argv);
    return WinMain(GetModuleHandleA(nullptr), nullptr, command_line.data(), SW_SHOWDEFAULT);
}
