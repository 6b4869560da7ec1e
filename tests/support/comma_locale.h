// A locale whose decimal point is a comma (de_DE.UTF-8), for the tests that
// the library's output does not follow the application's locale. An installed
// one is taken as it is. Otherwise Debian's locales package makes it without
// root: localedef compiles it once into a directory beside the test program,
// which LOCPATH names for as long as the object lives. Under valgrind the
// directory must be there already (a run without valgrind leaves it), since
// valgrind would follow into localedef and count that program's own errors.
#pragma once

#include "run_process.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace dvt {

class CommaLocale {
public:
    static constexpr const char *locale_name = "de_DE.UTF-8";

    CommaLocale() {
        if (has_comma()) {
            name_ = locale_name;
            return;
        }
        const std::string dir = beside_program("comma-locale");
        if (dir.empty()) {
            why_not_ = "no directory beside the test program for the comma locale";
            return;
        }
        if (!std::filesystem::exists(dir + "/" + locale_name + "/LC_NUMERIC") && !make(dir)) return;
        if (const char *was = getenv("LOCPATH")) saved_ = was, had_ = true;
        setenv("LOCPATH", dir.c_str(), 1);
        pointed_ = true;
        if (has_comma())
            name_ = locale_name;
        else
            why_not_ = std::string(locale_name) + " in " + dir + " has no decimal comma";
    }
    ~CommaLocale() {
        if (!pointed_) return;
        if (had_)
            setenv("LOCPATH", saved_.c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale &) = delete;
    CommaLocale &operator=(const CommaLocale &) = delete;

    // The name setlocale() takes, or "" when there is none. A thread's own
    // locale is best made with duplocale(LC_GLOBAL_LOCALE) while the process
    // has this one, for the reason has_comma() gives.
    const std::string &name() const { return name_; }
    // Why there is none.
    const std::string &why_not() const { return why_not_; }

private:
    // Tried with setlocale, put back at once: glibc's newlocale loses a block
    // whenever LOCPATH is set, which the leak checkers would count.
    static bool has_comma() {
        const char *now = setlocale(LC_ALL, nullptr);
        const std::string before = now ? now : "C";
        if (!setlocale(LC_ALL, locale_name)) return false;
        const bool comma = std::strcmp(nl_langinfo(RADIXCHAR), ",") == 0;
        setlocale(LC_ALL, before.c_str());
        return comma;
    }

    static std::string beside_program(const char *name) {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : (self.parent_path() / name).string();
    }

    static std::string on_path(const std::string &program) {
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (size_t from = 0; from <= dirs.size();) {
            size_t to = dirs.find(':', from);
            if (to == std::string::npos) to = dirs.size();
            std::string candidate = dirs.substr(from, to - from) + "/" + program;
            if (to > from && access(candidate.c_str(), X_OK) == 0) return candidate;
            from = to + 1;
        }
        return "";
    }

    // Compiles the locale into a directory of its own first, then moves it
    // into place whole: tests running side by side never see half of one.
    bool make(const std::string &dir) {
        const char *preload = getenv("LD_PRELOAD");
        if (preload && std::strstr(preload, "vgpreload")) {
            why_not_ = "under valgrind the comma locale is not made (run the tests once without "
                       "valgrind, which leaves it in " + dir + ")";
            return false;
        }
        const std::string localedef = on_path("localedef");
        if (localedef.empty()) {
            why_not_ = "localedef not found: Debian's locales package makes the comma locale";
            return false;
        }
        // Beside the directory, so that the move stays on one file system.
        std::string work = dir + "-XXXXXX";
        if (!mkdtemp(work.data())) {
            why_not_ = "cannot make a directory beside " + dir;
            return false;
        }
        struct Removed {
            std::string path;
            ~Removed() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } cleanup{work};
        const std::string made = work + "/locales";
        std::error_code ec;
        std::filesystem::create_directories(made, ec);
        // localedef may warn and exit non-zero yet make a usable locale: what
        // it wrote decides.
        const ProcessResult r = run_process(
            localedef, {"-i", "de_DE", "-f", "UTF-8", made + "/" + locale_name}, work);
        if (!std::filesystem::exists(made + "/" + locale_name + "/LC_NUMERIC", ec)) {
            why_not_ = "localedef -i de_DE -f UTF-8 made no locale (exit " +
                       std::to_string(r.status) + "): " + r.err;
            return false;
        }
        std::filesystem::rename(made, dir, ec);
        // Another test may have put its copy there first, which serves as well.
        if (ec && !std::filesystem::exists(dir + "/" + locale_name + "/LC_NUMERIC")) {
            why_not_ = "cannot place the comma locale in " + dir + ": " + ec.message();
            return false;
        }
        return true;
    }

    std::string name_, why_not_, saved_;
    bool had_ = false, pointed_ = false;
};

}  // namespace dvt
