// Fuzzes the canned backend's POST side through its table, above all the
// detail-batch assembly: the input is the request body (the id list), or, when
// it holds a line break, a URL line followed by the body (none when nothing
// follows the line). The answer must be exactly what the routing and assembly
// rules make of a directory holding files for a few ids, some larger than the
// assembly's first buffer.
#include "fuzz_canned.h"

#include <vector>

namespace {

const std::map<std::string, std::string> &files() {
    static const std::map<std::string, std::string> f = {
        {"detail-tt1.json", "{\"imDbId\":\"tt1\"}"},
        {"detail-tt2.json", "{\"plot\":\"" + std::string(5000, 'p') + "\"}"},
        {"sample-GetMovieDetail-tt3-TRUNCATED.json", "truncated tt3"},
        {"sample-GetMovieDetail-tt4.json", "the GET route's file only"},
        {"detail-tt5.json", std::string("five\0hidden", 11)},
        {"detail-tt6.json", std::string(9000, '6')},
        {"detail-.json", "an empty id"},
        {"basics-batch.json", "[\"basics\"]"},
        {"translations-batch.json", "[\"translations\"]"},
    };
    return f;
}

const fuzz::CannedDir &dir() {
    static const fuzz::CannedDir d(files());
    return d;
}

const std::string *file(const std::string &name) {
    auto it = files().find(name);
    return it == files().end() ? nullptr : &it->second;
}

// "[", the batch files of the ids that have one, joined with ",", "]".
std::string assembled(std::string_view ids) {
    std::string out = "[";
    bool first = true;
    size_t pos = 0;
    while (pos <= ids.size()) {
        size_t comma = ids.find(',', pos);
        std::string_view token = ids.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        pos = comma == std::string_view::npos ? ids.size() + 1 : comma + 1;
        if (token.empty()) continue;  // adjacent commas give no token
        size_t skip = 0;
        while (skip < token.size() && token[skip] == ' ') ++skip;
        const std::string id = fuzz::take_id(token.substr(skip));
        const std::string *f = file("detail-" + id + ".json");
        if (!f) f = file("sample-GetMovieDetail-" + id + "-TRUNCATED.json");
        if (!f) continue;
        if (!first) out += ",";
        out += fuzz::as_text(*f);
        first = false;
    }
    return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const dravik_io io = dravik_io_fake(dir().path().c_str());
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string url = "https://h/api/AAA/GetMovieDetails?read=true&getKeys=false";
    std::string body_text(in);
    bool has_body = true;
    size_t nl = in.find('\n');
    if (nl != std::string_view::npos) {
        url = std::string(in.substr(0, nl));
        body_text = std::string(in.substr(nl + 1));
        has_body = !body_text.empty();
    }
    // Both are texts: they end at a NUL.
    url = url.substr(0, url.find('\0'));
    std::string_view ids = has_body ? std::string_view(body_text.c_str()) : std::string_view();

    fuzz::Reply want;
    if (url.find("GetMovieBasics") != std::string::npos) {
        want.body = fuzz::as_text(*file("basics-batch.json"));
    } else if (url.find("GetMovieDetails") != std::string::npos) {
        want.body = assembled(ids);
    } else if (url.find("GetMovieTranslations") != std::string::npos) {
        want.body = fuzz::as_text(*file("translations-batch.json"));
    } else {
        want = {-1, 0, "", "fake: unknown POST"};
    }

    const bool error_slot = size % 2 == 0;
    char *body = fuzz::untouched, *err = fuzz::untouched;
    int64_t status = -7;
    int32_t rc = io.post(io.ctx, url.c_str(), has_body ? body_text.c_str() : nullptr, "text/plain",
                         &body, &status, error_slot ? &err : nullptr);
    fuzz::check_reply(io, want, rc, status, body, err, error_slot);
    return 0;
}
