// Fuzzes the canned backend's GET side through its table: the URL is the
// input. The id it takes from the URL, the route, the file it serves, the
// status and the error text must be what the routing rules say, for a
// directory that holds files for a few ids.
#include "fuzz_canned.h"

namespace {

const std::map<std::string, std::string> &files() {
    static const std::map<std::string, std::string> f = {
        {"basic-tt1.json", "{\"imDbId\":\"tt1\"}"},
        {"sample-GetMovieBasic-tt12.json", "sample basic tt12"},
        {"basic-tt123abc.json", "basic tt123abc"},
        {"basic-tt12345678901234567890123456789.json", "31 characters"},
        {"detail-tt1.json", "detail tt1"},
        {"sample-GetMovieDetail-tt1-TRUNCATED.json", "never served"},
        {"sample-GetMovieDetail-tt2-TRUNCATED.json", "truncated tt2"},
        {"sample-GetMovieDetail-tt2.json", "never served either"},
        {"sample-GetMovieDetail-tt3.json", "plain tt3"},
        {std::string("detail-tt4.json"), std::string("cut at\0the NUL", 14)},
        {"detail-.json", "an empty id never asks for this"},
    };
    return f;
}

const fuzz::CannedDir &dir() {
    static const fuzz::CannedDir d(files());
    return d;
}

// The first candidate that exists, or none.
const std::string *first_file(std::initializer_list<const char *> templates, const std::string &id) {
    for (const char *t : templates) {
        char name[128];
        std::snprintf(name, sizeof name, t, id.c_str());
        auto it = files().find(name);
        if (it != files().end()) return &it->second;
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const dravik_io io = dravik_io_fake(dir().path().c_str());
    fuzz::Body url(data, size);
    const std::string_view u(url.text);  // the URL is a text: it ends at a NUL
    const std::string id = fuzz::url_id(u);

    // Expected outcome, by the routing rules. An empty id still names files
    // ("detail-.json"), and the directory holds that one.
    fuzz::Reply want{-1, 0, "", "fake: unknown GET"};
    const std::string *file = nullptr;
    bool routed = true;
    if (u.find("IsMovie") != std::string_view::npos) {
        want = {0, 200, fuzz::answers_movie(id) ? "true" : "false", nullptr};
        routed = false;
    } else if (u.find("GetMovieDetail") != std::string_view::npos) {
        file = first_file({"detail-%s.json", "sample-GetMovieDetail-%s-TRUNCATED.json",
                           "sample-GetMovieDetail-%s.json"},
                          id);
        want.error = "fake: detail not found";
    } else if (u.find("GetMovieBasic") != std::string_view::npos) {
        file = first_file({"basic-%s.json", "sample-GetMovieBasic-%s.json"}, id);
        want.error = "fake: basic not found";
    } else {
        routed = false;
    }
    if (routed) want = file ? fuzz::Reply{0, 200, fuzz::as_text(*file), nullptr}
                            : fuzz::Reply{-1, 404, "", want.error};

    const bool error_slot = size % 2 == 0;
    char *body = fuzz::untouched, *err = fuzz::untouched;
    int64_t status = -7;
    int32_t rc = io.get(io.ctx, url.text, &body, &status, error_slot ? &err : nullptr);
    fuzz::check_reply(io, want, rc, status, body, err, error_slot);
    return 0;
}
