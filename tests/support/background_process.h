// A program run as a process in the background, for tests of a server or of a
// client killed mid-way: its first line of standard output is read through a
// pipe, its standard error goes to a file of its own in a directory the caller
// owns, an address-space limit is set in the child before it runs when one is
// given, and the test signals it and waits for it with a bound. A process
// still running when the object goes is killed.
#pragma once

#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace dvt {

class BackgroundProcess {
public:
    BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                      const std::string &dir, rlim_t address_space = 0)
        : err_path_(dir + "/background-stderr-" + std::to_string(++count())) {
        Argv argv(program, args);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (address_space) {
                rlimit r{address_space, address_space};
                setrlimit(RLIMIT_AS, &r);
            }
            dup2(fds[1], 1);
            dup2(err, 2);
            execv(argv.program(), argv.get());
            _exit(127);
        }
        ::close(fds[1]);
        if (err >= 0) ::close(err);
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
    pid_t pid() const { return pid_; }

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

    // The exit status once the process ended within the wait, -1 when a
    // signal ended it (term_signal() says which), not_ended when it still
    // runs.
    int wait(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (pid_ > 0 && status_ == not_ended) {
            int ws = 0;
            pid_t got = waitpid(pid_, &ws, WNOHANG);
            if (got == pid_) {
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                if (WIFSIGNALED(ws)) signal_ = WTERMSIG(ws);
                break;
            }
            if (got < 0 || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    int term_signal() const { return signal_; }

    // What it wrote to standard error so far.
    std::string err() const { return slurp(err_path_); }

    // Its resident memory in KiB (VmRSS of /proc/PID/status), or -1.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

    static constexpr int not_ended = -2;

private:
    static int &count() {
        static int n = 0;
        return n;
    }

    std::string err_path_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    int status_ = not_ended;
    int signal_ = 0;
};

}  // namespace dvt
