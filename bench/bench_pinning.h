// Two fixed, distinct processors for the two sides of a cross-process
// measurement, so that a figure and its baseline pay the same wake-ups.
#ifndef TOLVANE_BENCH_BENCH_PINNING_H
#define TOLVANE_BENCH_BENCH_PINNING_H

#include <sched.h>

struct Processors {
    int parent = -1;
    int child = -1;
};

inline Processors ChooseProcessors()
{
    Processors chosen;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return chosen;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            if (chosen.parent < 0) {
                chosen.parent = cpu;
            } else {
                chosen.child = cpu;
                break;
            }
        }
    }
    if (chosen.child < 0) {
        chosen.child = chosen.parent;
    }
    return chosen;
}

inline void PinTo(int cpu)
{
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
}

#endif
