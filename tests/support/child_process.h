// Child processes for native tests: started with posix_spawn, standard output
// read through a pipe, always reaped. POSIX only.
#ifndef TOLVANE_TESTS_SUPPORT_CHILD_PROCESS_H
#define TOLVANE_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts argv[0] with the given arguments; its standard output goes to a
    // pipe unless stdout_path names a file for it, its standard error to the
    // file stderr_path names (else this process's). terminal_fd, when >= 0,
    // becomes its standard input, output and error.
    explicit ChildProcess(const std::vector<std::string> &argv, const std::string &stdout_path = "",
                          int terminal_fd = -1, const std::string &stderr_path = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of standard output, waiting up to deadline_ms; nullopt at
    // the end of output or when the time is up.
    std::optional<std::string> ReadLine(int deadline_ms);

    void Signal(int signal_number);
    // The exit status (as waitpid gives it) once the child ended within
    // deadline_ms; nullopt if it still runs.
    std::optional<int> Wait(int deadline_ms);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = 0;
};

#endif
