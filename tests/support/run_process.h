// Runs a program as a process and collects what it wrote, for the tests of the
// command-line client. Its output passes through files in a directory that the
// caller owns (a TempDir of temp_dir.h).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace dvt {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A command line as posix_spawn() takes it: the words, and the NULL-ended
// array that points into them.
class Argv {
public:
    Argv(const std::string &program, const std::vector<std::string> &args) : words_{program} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (auto &w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;

    const char *program() const { return ptrs_[0]; }
    char *const *get() const { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Runs program with args; standard output goes to out_path when one is given
// (and is then not collected), else into dir.
inline ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &dir, const std::string &out_path = "") {
    Argv argv(program, args);

    std::string out = out_path.empty() ? dir + "/stdout" : out_path, err = dir + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProcessResult r;
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv.program(), &fa, nullptr, argv.get(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " + program;
        return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (out_path.empty()) r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace dvt
