/*
 * Starts a child with posix_spawn, reads its output line by line and collects its exit status,
 * with deadlines for both. The constructor chooses where the standard streams go and keeps the
 * pipe's read end in out_. ReadLine and Wait work against a deadline, and reaped_ tells Signal,
 * Wait and the destructor whether pid_ still belongs to this child.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace {

// The steady clock keeps deadlines unaffected by changes to the system time.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &stdout_path, int terminal_fd,
                           const std::string &stderr_path)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    if (terminal_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, terminal_fd, 0);
        posix_spawn_file_actions_adddup2(&actions, terminal_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, terminal_fd, 2);
    } else if (!stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
        // The copy on descriptor 1 loses the close-on-exec flag, while both original ends close
        // when the child's program starts.
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        out_ = pipe_ends[0];
    }
    if (terminal_fd < 0 && !stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (terminal_fd >= 0) {
        // Puts the child in a new session, detached from this process's controlling terminal.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, read would never report the end of output.
    if (pipe_ends[1] >= 0) {
        close(pipe_ends[1]);
    }
}

ChildProcess::~ChildProcess()
{
    // Once reaped, the number may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        close(out_);
    }
}

std::optional<std::string> ChildProcess::ReadLine(int deadline_ms)
{
    const int64_t until = NowMs() + deadline_ms;
    for (;;) {
        // One read may bring several lines: from "a\nb\n" this call returns "a" and "b" waits in
        // pending_ for the next.
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const int64_t left = until - NowMs();
        if (out_ < 0 || left <= 0) {
            return std::nullopt;
        }
        pollfd ready{out_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
            // A timeout or an interrupted poll goes round again, and the check of the time left
            // ends the loop.
            continue;
        }
        char bytes[256];
        const ssize_t got = read(out_, bytes, sizeof bytes);
        if (got <= 0) {
            return std::nullopt;
        }
        pending_.append(bytes, static_cast<size_t>(got));
    }
}

void ChildProcess::Signal(int signal_number)
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal_number);
    }
}

std::optional<int> ChildProcess::Wait(int deadline_ms)
{
    // A child can be reaped only once, so later calls return the stored status.
    if (reaped_) {
        return status_;
    }
    const int64_t until = NowMs() + deadline_ms;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            status_ = status;
            return status_;
        }
        if (done < 0 || NowMs() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
