// What the cross-process benchmarks share: two fixed, distinct processors for
// the two sides of a measurement, so that a figure and its baseline pay the
// same wake-ups; windows, exact reads and the start of a run.
#ifndef TOLVANE_BENCH_BENCH_PINNING_H
#define TOLVANE_BENCH_BENCH_PINNING_H

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32.h"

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

inline HWND MakeWindow(const char *class_name, WNDPROC procedure)
{
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.lpszClassName = class_name;
    RegisterClassExA(&window_class);
    return CreateWindowExA(0, class_name, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

inline bool ReadExactly(int fd, void *bytes, size_t length)
{
    auto *at = static_cast<uint8_t *>(bytes);
    while (length > 0) {
        const ssize_t got = read(fd, at, length);
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

inline void StopChild(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The start of a cross-process benchmark program: windows in a socket
// directory of its own (made from `directory_pattern`, removed by the caller),
// this process pinned to the parent's processor, and the arguments for
// benchmark::Initialize with repetitions interleaved at random, so that the
// drift of a shared machine falls on both sides alike. Empty when the
// directory could not be made.
inline std::vector<char *> PrepareCrossProcessRun(char *directory_pattern, int argc, char **argv,
                                                  Processors *processors)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (mkdtemp(directory_pattern) == nullptr) {
        return {};
    }
    setenv("TOLVANE_WIN32_DIR", directory_pattern, 1);
    *processors = ChooseProcessors();
    PinTo(processors->parent);
    std::vector<char *> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    return args;
}

// The whole run of a cross-process benchmark program: prepared as above in a
// directory made from `directory_pattern` (a mkdtemp template, removed again
// at the end), its benchmarks run with `reporter` (null: the console's).
// false when the directory could not be made.
inline bool RunCrossProcessBenchmarks(const char *directory_pattern, int argc, char **argv, Processors *processors,
                                      benchmark::BenchmarkReporter *reporter)
{
    std::vector<char> directory(directory_pattern, directory_pattern + std::strlen(directory_pattern) + 1);
    std::vector<char *> args = PrepareCrossProcessRun(directory.data(), argc, argv, processors);
    if (args.empty()) {
        return false;
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (reporter != nullptr) {
        benchmark::RunSpecifiedBenchmarks(reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    rmdir(directory.data());
    return true;
}

#endif
