// The ids of a batch command: the words of the command line, with "-" standing
// for the lines of standard input and "@FILE" for those of a file. A list is
// read as the command goes, a call's worth of ids at a time, so that what the
// client holds does not grow with the list: a line is held only up to
// id_line_at_most bytes before its comment, and a comment not at all.
#include "dvmovie_cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dvcli {

namespace {

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A byte that cannot be part of an id: the library joins a batch's ids with
// commas, and white space or a control character is no part of an IMDb id.
bool refused_in_id(unsigned char c) { return c <= ' ' || c == 0x7f || c == ','; }

std::string name_of(const std::string &word) {
    return word == "-" ? std::string("standard input") : word.substr(1);
}

// A file that opens and is no directory, or the message of why not. A pipe
// or a device is only looked at, not opened: it is opened once, when it is
// read, so that nothing it holds goes to a reader that closes at once.
std::string openable(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return path + ": " + std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return "";
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return path + ": " + std::strerror(errno);
    std::fclose(f);
    return "";
}

}  // namespace

bool names_a_list(const std::string &word) {
    return word == "-" || (word.size() > 1 && word[0] == '@');
}

// One list being read: standard input, or a file of its own.
struct IdStream::Source {
    std::string name;
    std::FILE *file = nullptr;
    bool owned = false;
    int open_errno = 0;
    uint64_t line_number = 0;
    std::string line;  // the line being read, up to id_line_at_most bytes

    explicit Source(const std::string &word) : name(name_of(word)) {
        if (word == "-") {
            file = stdin;
        } else {
            file = std::fopen(name.c_str(), "re");
            owned = file != nullptr;
            open_errno = errno;
        }
        line.reserve(id_line_at_most);
    }
    ~Source() {
        if (owned) std::fclose(file);
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    std::string at() const { return name + ", line " + std::to_string(line_number) + ": "; }

    // The next id of the list into `id`: true with an id, false at the end
    // or with `why` set. A '#' starts a comment, to the end of the line;
    // what is left of a line, the white space around it aside, is the id,
    // and a line with nothing left is skipped.
    bool next(std::string &id, std::string &why) {
        if (!file) {
            why = name + ": " + std::strerror(open_errno);
            return false;
        }
        for (;;) {
            ++line_number;
            line.clear();
            bool comment = false;
            int c = 0;
            while ((c = getc_unlocked(file)) != EOF && c != '\n') {
                if (comment) continue;
                if (c == '#') {
                    comment = true;
                } else if (line.size() == id_line_at_most) {
                    why = at() + "longer than " + std::to_string(id_line_at_most) + " bytes";
                    return false;
                } else {
                    line += static_cast<char>(c);
                }
            }
            if (c == EOF && std::ferror(file)) {
                why = name + ": cannot read: " + std::strerror(errno);
                return false;
            }
            size_t begin = 0, end = line.size();
            while (begin < end && blank(static_cast<unsigned char>(line[begin]))) ++begin;
            while (end > begin && blank(static_cast<unsigned char>(line[end - 1]))) --end;
            if (begin < end) {
                for (size_t k = begin; k < end; ++k)
                    if (refused_in_id(static_cast<unsigned char>(line[k]))) {
                        why = at() + "an id holds a comma, white space or a control character";
                        return false;
                    }
                id.assign(line, begin, end - begin);
                return true;
            }
            if (c == EOF) return false;
        }
    }
};

IdStream::IdStream(std::vector<std::string> words) : words_(std::move(words)) {
    total_ = words_.size();
    for (const auto &word : words_)
        if (names_a_list(word)) total_.reset();
}

IdStream::~IdStream() = default;

std::optional<std::string> IdStream::check() const {
    for (const auto &word : words_)
        if (names_a_list(word) && word != "-")
            if (std::string why = openable(name_of(word)); !why.empty()) return why;
    return std::nullopt;
}

std::optional<std::string> IdStream::next(size_t n, std::vector<std::string> &ids) {
    size_t count = 0;
    std::string why;
    while (count < n && word_ < words_.size()) {
        const std::string &word = words_[word_];
        if (!names_a_list(word)) {
            if (count == ids.size()) ids.emplace_back();
            ids[count++] = word;
            ++word_;
            continue;
        }
        if (!source_) source_ = std::make_unique<Source>(word);
        if (count == ids.size()) ids.emplace_back();
        if (source_->next(ids[count], why)) {
            ++count;
            continue;
        }
        if (!why.empty()) {
            ids.clear();
            return why;
        }
        source_.reset();  // at its end: on to the next word
        ++word_;
    }
    ids.resize(count);
    return std::nullopt;
}

}  // namespace dvcli
