// Requests and answers no server should send, stored and read back exactly:
// URLs and bodies full of quotes and SQL, request and answer bodies with NUL
// bytes inside their length, a 1 MB body of every byte value, header slots
// filled to their last byte without a NUL.
#include "store_test.h"

#include <cstring>
#include <map>

namespace {

// A many-request table that answers each request (by URL and body, all their
// bytes) with exactly the bytes it was given.
struct ExactBackend {
    struct Reply {
        int64_t status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // cut to the slots, no NUL when full
    };
    std::map<std::string, Reply> replies;
    size_t sent = 0;

    // The newline parts URL from body, and no URL here holds one, so two different requests cannot
    // share a key. A std::string keeps NUL bytes, so bodies "a\0b'c" and "a\0b'd" get separate
    // replies.
    static std::string key(const std::string &url, const std::string &body) { return url + '\n' + body; }

    // The table points back at this object, so the backend must outlive the table and each layer
    // made over it. Members not set here stay zero.
    dravik_io_many table() {
        dravik_io_many io{};
        io.struct_size = sizeof io;
        io.ctx = this;
        io.send = &ExactBackend::send_cb;
        return io;
    }

    // Answers go out in the order of the requests. The call itself returns 0, and what became of
    // each request is told by its own rc and status.
    static int32_t send_cb(void *ctx, const dv_request *r, dv_answer *a, uint64_t n) {
        auto *self = static_cast<ExactBackend *>(ctx);
        for (uint64_t i = 0; i < n; ++i) {
            ++self->sent;
            // The length decides where the body ends, not the first NUL. A null body counts as
            // empty, as for a GET.
            const std::string body = r[i].body ? std::string(r[i].body, r[i].body_len) : "";
            auto it = self->replies.find(key(r[i].url, body));
            a[i].rc = 0;
            if (it == self->replies.end()) {
                a[i].status = 404;
                continue;
            }
            const Reply &rep = it->second;
            a[i].status = rep.status;
            // One byte more than the body holds the closing NUL, which body_len leaves out. It
            // also keeps the allocation from being of size zero when the body is empty.
            a[i].body = static_cast<char *>(std::malloc(rep.body.size() + 1));
            std::memcpy(a[i].body, rep.body.data(), rep.body.size());
            a[i].body[rep.body.size()] = '\0';
            a[i].body_len = rep.body.size();
            a[i].header_count = rep.headers.size();
            for (size_t h = 0; h < rep.headers.size(); ++h) {
                // Nothing here limits the count, so a reply must not list more headers than an
                // answer has slots; the longest list below has three.
                dv_header &slot = a[i].headers[h];
                std::memset(&slot, 0, sizeof slot);
                // The zeroed slot gives a shorter name its NUL. A name as long as the slot or
                // longer fills it and leaves none.
                std::memcpy(slot.name, rep.headers[h].first.data(),
                            std::min(rep.headers[h].first.size(), sizeof slot.name));
                std::memcpy(slot.value, rep.headers[h].second.data(),
                            std::min(rep.headers[h].second.size(), sizeof slot.value));
            }
        }
        return 0;
    }
};

struct Hostile {
    const char *name;
    std::string method, url, request;  // request: the POST body, all its bytes
    ExactBackend::Reply reply;
    std::vector<std::pair<std::string, std::string>> read_back;  // the headers as stored
};

// The bytes come from a fixed seed by unsigned arithmetic that wraps, so each run gets the same
// body. Bits 23 to 30 of x become the byte: the first x is 3554416254, which gives 0xA7.
std::string every_byte(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

TEST(StoreHostile, StoredAndReadBackExactly) {
    // The quotes and bracket would end a quoted SQL string if the URL were pasted into a
    // statement. The %00 is three plain characters, so the URL still works as a C string.
    const std::string sql_url =
        "http://svc/api/AAA/GetMovieBasic?imdbId=tt1'\");DROP TABLE answer;--&q=\"x\"&p=%00";
    // Bodies with a NUL inside are built with their length, as std::string would otherwise stop at
    // the first NUL. The two POST cases share a URL and differ only in the fifth byte, so a lookup
    // that stopped at the NUL would mix them up.
    const std::vector<Hostile> cases = {
        {"quotes and SQL in the URL and the body", "GET", sql_url, "",
         {200, "{\"t\":\"it's \\\"quoted\\\"'; DROP TABLE answer; --\"}", {}}, {}},
        {"NUL bytes in the request body and the answer body", "POST", sql_url, std::string("a\0b'c", 5),
         {200, std::string("x\0y\0z", 5), {}}, {}},
        {"a request body that differs only after its NUL", "POST", sql_url, std::string("a\0b'd", 5),
         {201, std::string("other\0", 6), {}}, {}},
        {"a 1 MB body of every byte value", "GET", "http://svc/big", "", {200, every_byte(1 << 20), {}}, {}},
        {"header slots full to their last byte",
         "GET",
         "http://svc/headers",
         "",
         {200,
          "h",
          {{std::string(63, 'N'), "\"quoted\" 'value' \\ ; DROP TABLE answer;"},
           {std::string(64, 'M'), std::string(256, 'v')},
           {"Age", "999"}}},
         {{std::string(63, 'N'), "\"quoted\" 'value' \\ ; DROP TABLE answer;"},
          {std::string(63, 'M'), std::string(255, 'v')}}},
    };

    dvt::TempDir dir("dvstore");
    const std::string db = dir.file("answers.db");
    ExactBackend be;
    for (const Hostile &h : cases) be.replies[ExactBackend::key(h.url, h.request)] = h.reply;
    dravik_io_many inner = be.table();
    // Both layers use the same file; the copy differs only in being offline.
    dvmovie_store_options on = dvst::options(db, nullptr), off = on;
    off.offline = 1;
    char *why = nullptr;
    dravik_io_many online = dvmovie_store_many(&inner, &on, &why);
    ASSERT_TRUE(online.send) << why;
    dravik_io_many offline = dvmovie_store_many(&inner, &off, &why);
    ASSERT_TRUE(offline.send) << why;

    // These requests borrow the strings of cases, which must stay alive through both sends. A GET
    // keeps the null body and zero length it starts with.
    std::vector<dv_request> requests(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        requests[i].method = cases[i].method.c_str();
        requests[i].url = cases[i].url.c_str();
        if (cases[i].method == "POST") {
            requests[i].body = cases[i].request.c_str();
            requests[i].body_len = cases[i].request.size();
            requests[i].content_type = "text/plain";
        }
    }
    // Stored in one send call, read back in another, offline.
    for (dravik_io_many *io : {&online, &offline}) {
        std::vector<dv_answer> answers(cases.size());
        const size_t sent = be.sent;
        ASSERT_EQ(io->send(io->ctx, requests.data(), answers.data(), answers.size()), 0);
        // All five requests reach the backend online and none offline, so what the second pass
        // reads can only have come from the store.
        EXPECT_EQ(be.sent - sent, io == &online ? cases.size() : 0u);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const dv_answer &a = answers[i];
            EXPECT_EQ(a.rc, 0);
            EXPECT_EQ(a.status, cases[i].reply.status);
            ASSERT_TRUE(a.body);
            EXPECT_EQ(a.body[a.body_len], '\0');
            // Compared inside EXPECT_TRUE, so a mismatch does not print a 1 MB body.
            EXPECT_TRUE(std::string(a.body, a.body_len) == cases[i].reply.body);
            if (io == &offline) {
                // The stored headers, then Age, and the stale marks of an
                // answer stale at once (a URL of no known kind).
                const bool fresh = cases[i].url.find("GetMovieBasic") != std::string::npos;
                // For the header case that is two stored headers and three added ones, five in
                // all: the Age of 999 it was sent with is not among the stored ones.
                ASSERT_EQ(a.header_count, cases[i].read_back.size() + (fresh ? 1 : 3));
                for (size_t h = 0; h < cases[i].read_back.size(); ++h) {
                    // Reading the slot as a C string needs a NUL in it, so the 64-byte name must
                    // come back as 63 bytes.
                    EXPECT_EQ(std::string(a.headers[h].name), cases[i].read_back[h].first);
                    EXPECT_EQ(std::string(a.headers[h].value), cases[i].read_back[h].second);
                }
                EXPECT_STREQ(a.headers[cases[i].read_back.size()].name, "Age");
            }
            io->free(io->ctx, a.body);
            io->free(io->ctx, a.error);
        }
    }
    // The layers go before the backend, whose address their inner table holds.
    dvmovie_store_many_free(&online);
    dvmovie_store_many_free(&offline);
}

}  // namespace
