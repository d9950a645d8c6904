// planted_receiver FAULT CLASS [consuming]: one planted receiver
// (planted_receivers.h) as a program of its own, for tolvane-probe to find by
// its class; with "consuming", one that reads its ring. Runs until its window
// is closed or its fault destroys it.

#include <cstdio>
#include <string>

#include "tests/probe/planted_receivers.h"
#include "utils/utl.h"

int main(int argc, char **argv)
{
    Fault fault = Fault::None;
    const bool consuming = argc == 4 && std::string(argv[3]) == "consuming";
    if ((argc != 3 && !consuming) || !FaultFromName(argv[1], &fault)) {
        std::fprintf(stderr, "usage: planted_receiver none|fill-level-for-free-space|stores-trailing-bytes|"
                             "dies-on-short-messages|\n"
                             "boundless-free-space|boundless-free-space-once-filled|swaps-free-space-and-fill-level|\n"
                             "answers-one-short|never-answers CLASS [consuming]\n");
        return 2;
    }
    UTL_Init();
    HWND window = MakePlantedReceiver(argv[2], fault, consuming);
    if (window == nullptr) {
        std::fprintf(stderr, "planted_receiver: the window could not be made\n");
        return 1;
    }
    PlantedReceiversQuitWhenDestroyed();
    ShowWindow(window, SW_SHOWDEFAULT);  // natively: SIGTERM then closes it
    std::printf("planted_receiver: %s up\n", argv[1]);
    std::fflush(stdout);
    MSG message{};
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    DestroyPlantedReceiver(window);
    return 0;
}
