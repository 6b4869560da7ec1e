// A program run as a process in the background, for tests of a server: its
// first line of standard output is read through a pipe, its standard error goes
// to a file in a directory the caller owns, and the test signals it and waits
// for it with a bound. A process still running when the object goes is killed.
#pragma once

#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dvt {

class BackgroundProcess {
public:
    BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                      const std::string &dir)
        : err_path_(dir + "/background-stderr") {
        Argv argv(program, args);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv.program(), &fa, nullptr, argv.get(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_fd_ = fds[0];
    }

    ~BackgroundProcess() {
        if (pid_ > 0 && status_ == not_ended) {
            ::kill(pid_, SIGKILL);
            int ws = 0;
            waitpid(pid_, &ws, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }

    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    bool started() const { return pid_ > 0; }

    // The first line of standard output without its line break, or "" when
    // none came within the wait (or the output ended first).
    std::string first_line(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (out_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buf[512];
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n <= 0) return "";
            out_.append(buf, static_cast<size_t>(n));
        }
        return out_.substr(0, out_.find('\n'));
    }

    bool signal(int sig) const { return pid_ > 0 && status_ == not_ended && ::kill(pid_, sig) == 0; }

    // The exit status once the process ended within the wait; -1 when it
    // ended by a signal; not_ended when it is still running.
    int wait(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (pid_ > 0 && status_ == not_ended) {
            int ws = 0;
            pid_t got = waitpid(pid_, &ws, WNOHANG);
            if (got == pid_) {
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                break;
            }
            if (got < 0 || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    // What it wrote to standard error so far.
    std::string err() const { return slurp(err_path_); }

    static constexpr int not_ended = -2;

private:
    std::string err_path_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    int status_ = not_ended;
};

}  // namespace dvt
