// The network backend over plain HTTP on loopback, through the library's
// request wrappers and the title-kind query.
#include "http_fixture.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using dvh::HttpTest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using Http = HttpTest;

// Sets the status and a text/plain body in one call. It returns void, so a handler can write
// "return text(...)" to answer and leave at once.
void text(httplib::Response &res, const std::string &body, int status = 200) {
    res.status = status;
    res.set_content(body, "text/plain");
}

// /sized/N answers N bytes with a Content-Length, /chunked/N the same bytes
// in chunks of 300 without one.
void serve_sized_bodies(dvh::Server &server) {
    // The route accepts digits only, so std::stoul always finds a number to convert in matches[1].
    server.get(R"(/sized/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    server.get(R"(/chunked/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        size_t total = std::stoul(req.matches[1]);
        // httplib calls the provider again and again, passing as offset the number of body bytes
        // written so far. For N = 1000 the pieces are 300, 300, 300 and 100 bytes; the call with
        // offset 1000 then ends the body through done(). Without done() the client would go on
        // waiting for the last chunk.
        res.set_chunked_content_provider(
            "application/octet-stream", [total](size_t offset, httplib::DataSink &sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                std::string piece(std::min<size_t>(300, total - offset), 'c');
                return sink.write(piece.data(), piece.size());
            });
    });
}

TEST_F(Http, IsMovieEndToEnd) {
    server.get("/api/AAA/IsMovie", [](const httplib::Request &req, httplib::Response &res) {
        // The first answer ends in a newline and the second does not, so the parser has to accept
        // both forms.
        text(res, req.get_param_value("imdbId") == "tt0111161" ? "true\n" : "false");
    });
    serve();
    install();
    // Starts at -1, which is neither answer, so a call that reports success without writing the
    // result fails the check. Before the second call it holds 1, so the 0 must be written as well.
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt0111161", &movie), DVMOVIE_OK) << dvmovie_last_error();
    EXPECT_EQ(movie, 1);
    EXPECT_EQ(dvmovie_last_http_code(), 200);
    EXPECT_EQ(dvmovie_is_movie("tt2", &movie), DVMOVIE_OK);
    EXPECT_EQ(movie, 0);

    auto seen = server.seen();
    // ASSERT, not EXPECT: the lines below index seen[0] and seen[1] and must not run on a shorter
    // vector.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/AAA/IsMovie?imdbId=tt0111161");
    EXPECT_EQ(seen[0].user_agent, "dvmovie/" DVMOVIE_VERSION_STRING);
    // Looks for gzip within the list, because libcurl offers whatever encodings it was built with
    // and the rest of the text can differ.
    EXPECT_NE(seen[0].accept_encoding.find("gzip"), std::string::npos) << seen[0].accept_encoding;
    // One connection, kept alive and used again.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

// Runs one table of routes through the GET wrapper. An HTTP error status still hands over its body
// together with rc 2, while a 200 with no body bytes is a success with no body.
TEST_F(Http, StatusesAndBodies) {
    server.get(R"(/status/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        int status = std::stoi(req.matches[1]);
        text(res, "answer " + std::to_string(status), status);
    });
    server.get("/empty", [](const httplib::Request &, httplib::Response &res) { text(res, ""); });
    server.get("/nul", [](const httplib::Request &, httplib::Response &res) {
        // The explicit length 5 is needed: built from the literal alone, the string would stop at
        // the NUL and send 2 bytes. All 5 go out, and the caller sees "ab".
        res.set_content(std::string("ab\0cd", 5), "text/plain");
    });
    serve();
    install();
    const struct {
        const char *path;
        int32_t rc;
        int64_t status;
        const char *body;  // nullptr: no body handed over
        const char *error;
    } cases[] = {
        {"/status/200", 0, 200, "answer 200", ""},
        {"/status/201", 0, 201, "answer 201", ""},
        {"/status/404", 2, 404, "answer 404", "HTTP 404"},
        {"/status/500", 2, 500, "answer 500", "HTTP 500"},
        {"/status/503", 2, 503, "answer 503", "HTTP 503"},
        {"/empty", 0, 200, nullptr, ""},
        {"/nul", 0, 200, "ab", ""},  // the library reads up to the NUL
        {"/no-such-route", 2, 404, nullptr, "HTTP 404"},
    };
    for (const auto &c : cases) {
        auto out = get(c.path);
        EXPECT_EQ(out.rc, c.rc) << c.path << ": " << out.error;
        EXPECT_EQ(out.status, c.status) << c.path;
        EXPECT_EQ(dvmovie_last_http_code(), c.status) << c.path;
        // Tells a missing body from an empty string, which a comparison of the text alone could
        // not do.
        EXPECT_EQ(out.has_body, c.body != nullptr) << c.path;
        // Comparing a std::string with a null const char * is undefined, so the rows without a
        // body must skip this check.
        if (c.body) {
            EXPECT_EQ(out.body, c.body) << c.path;
        }
        EXPECT_EQ(out.error, c.error) << c.path;
    }
}

// Two ways to get no answer about a title, with different codes: an error status gives
// DVMOVIE_EHTTP even though the body "gone" came with it, and a 200 with nothing in it gives
// DVMOVIE_EEMPTY.
TEST_F(Http, IsMovieStatusAndEmptyBody) {
    server.get("/api/AAA/IsMovie", [](const httplib::Request &req, httplib::Response &res) {
        if (req.get_param_value("imdbId") == "tt404") return text(res, "gone", 404);
        text(res, "");
    });
    serve();
    install();
    int32_t movie = -1;
    EXPECT_EQ(dvmovie_is_movie("tt404", &movie), DVMOVIE_EHTTP);
    EXPECT_STREQ(dvmovie_last_error(), "HTTP 404");
    EXPECT_EQ(dvmovie_last_http_code(), 404);
    // A 200 without body bytes hands over no body at all.
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_EEMPTY);
    EXPECT_STREQ(dvmovie_last_error(), "empty body");
}

TEST_F(Http, ResponseHeaders) {
    const std::string long_name = "X-" + std::string(100, 'n');
    const std::string long_value(400, 'v');
    // The handler holds long_name and long_value by reference, so /few may be requested only while
    // this test body is running.
    server.get("/few", [&](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Trace", "  abc def  ");
        res.set_header(long_name, "long name");
        res.set_header("X-Long-Value", long_value);
        text(res, "ok");
    });
    server.get("/many", [](const httplib::Request &, httplib::Response &res) {
        // Sends 40 headers besides the server's own, more than the 32 slots of the table. The
        // two-digit numbering keeps the names distinct and of equal length, from X-H00 to X-H39.
        for (int i = 0; i < 40; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "X-H%02d", i);
            res.set_header(name, std::to_string(i));
        }
        text(res, "ok");
    });
    serve();
    install();

    ASSERT_EQ(get("/few").rc, 0);
    EXPECT_EQ(header("x-trace"), "abc def") << "looked up ignoring case, value trimmed";
    EXPECT_EQ(header("Content-Type"), "text/plain");
    // The full name has 102 characters, "X-" and 100 times n. What is stored is its first 63, "X-"
    // and 61 times n, so the lookup has to use the cut name.
    EXPECT_EQ(header(long_name.substr(0, 63).c_str()), "long name") << "name cut at 63";
    EXPECT_EQ(header("X-Long-Value"), long_value.substr(0, 255)) << "value cut at 255";
    // Strictly less than 64 and 256: the terminating NUL needs the last byte, which is why the
    // cuts fall at 63 and 255.
    for (int i = 0; i < g_dv.header_count; ++i) {
        EXPECT_LT(std::strlen(g_dv.headers[i].name), 64u);
        EXPECT_LT(std::strlen(g_dv.headers[i].value), 256u);
    }

    ASSERT_EQ(get("/many").rc, 0);
    EXPECT_EQ(g_dv.header_count, 32) << "at most 32 headers are kept";
    EXPECT_EQ(header("X-H00"), "0");
    EXPECT_EQ(header("X-H39"), "<none>");
    EXPECT_EQ(header("X-Trace"), "<none>") << "only the last response's headers";

    // A transport failure leaves no headers behind.
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(dvh::refused_port()) + "/").rc, 1);
    // The request before this one left 32 headers, so a zero here means that the failed transfer
    // cleared them.
    EXPECT_EQ(g_dv.header_count, 0);
}

TEST_F(Http, PostBodyAndContentType) {
    server.post("/api/AAA/GetMovieBasics", [](const httplib::Request &req, httplib::Response &res) {
        // The brackets show that the body made the trip to the server and back, and they account
        // for the 2 extra bytes in the size check below.
        res.set_content("[" + req.body + "]", "application/json");
    });
    server.get("/after", [](const httplib::Request &, httplib::Response &res) { text(res, "g"); });
    serve();
    install();
    const std::string query = "/api/AAA/GetMovieBasics?read=true&ignoreNew=true&getKeys=false";
    auto out = post(query, "tt1,tt2");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body, "[tt1,tt2]");
    // A large body goes out in one round trip, without waiting for a 100.
    std::string big(200000, 'x');
    out = post(query, big);
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body.size(), big.size() + 2);
    // Then a GET on the same table is a GET again.
    EXPECT_EQ(get("/after").body, "g");

    auto seen = server.seen();
    // The requests are made one after another, so the indexes follow the order of the calls: small
    // POST, large POST, GET.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, query);
    EXPECT_EQ(seen[0].body, "tt1,tt2");
    EXPECT_EQ(seen[0].content_type, "text/plain");
    // libcurl can add "Expect: 100-continue" to a large POST by itself and then hold the body back
    // until the server replies or a wait runs out. The backend has to suppress that header.
    EXPECT_FALSE(seen[1].has_expect);
    EXPECT_EQ(seen[1].body, big);
    // This request follows two POSTs on the same table, so a method or body left over from them
    // would show up here.
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].body, "");
}

TEST_F(Http, CompressedAnswersAreDecoded) {
    // The run of spaces compresses well, which makes the size comparison below meaningful, and the
    // word at the end reveals a body that was cut short.
    const std::string plain = "[" + std::string(5000, ' ') + "\"decoded\"]";
    server.get("/gzip", [&](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Encoding", "gzip");
        // The server library does not compress application/octet-stream by itself, so the body is
        // gzipped exactly once, here.
        res.set_content(dvh::gzip(plain), "application/octet-stream");
    });
    // The server compresses JSON itself in whatever encoding the client offers.
    server.get("/json", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(plain, "application/json");
    });
    serve();
    install();
    auto out = get("/gzip");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body, plain);
    // The headers keep describing the bytes on the wire although the body is already decoded. A
    // caller must therefore not take Content-Length as the length of the body.
    EXPECT_EQ(header("Content-Encoding"), "gzip");
    EXPECT_LT(std::stoul(header("Content-Length")), plain.size()) << "sent compressed";

    out = get("/json");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body, plain);
}

// The cap counts decoded bytes and includes its own value: 1000 bytes pass and 1001 fail. The
// /sized routes announce their length beforehand, while for /chunked and /bomb the excess shows
// only as the body is gathered, so both ways of refusing are covered.
TEST_F(Http, BodyCap) {
    const size_t cap = 1000;
    serve_sized_bodies(server);
    // Small on the wire, large once decoded.
    const std::string bomb = dvh::gzip(std::string(100 * cap, '\0'));
    server.get("/bomb", [&](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    serve();
    install([&](dvmovie_http_options &o) { o.max_body_bytes = cap; });

    const std::string too_large = "transport: response too large (more than 1000 bytes)";
    const struct {
        std::string path;
        int32_t rc;
    } cases[] = {
        {"/sized/1000", 0},  {"/sized/1001", 1},    {"/sized/500000", 1},
        {"/chunked/1000", 0}, {"/chunked/1001", 1}, {"/chunked/500000", 1},
        {"/bomb", 1},
    };
    for (const auto &c : cases) {
        auto out = get(c.path);
        EXPECT_EQ(out.rc, c.rc) << c.path << ": " << out.error;
        if (c.rc == 0) {
            EXPECT_EQ(out.body.size(), cap) << c.path;
        } else {
            EXPECT_EQ(out.error, too_large) << c.path;
            EXPECT_FALSE(out.has_body) << c.path;
            // The response headers had arrived before the transfer was aborted, yet none may
            // remain: a refused answer leaves neither a body nor headers.
            EXPECT_EQ(g_dv.header_count, 0) << c.path;
        }
    }
    // The table stays usable after an aborted transfer.
    EXPECT_EQ(get("/sized/10").rc, 0);
}

// The body is handed over in the block it was gathered in, so the size of that
// block shows how far the buffer grew: at most to the cap and its NUL.
TEST_F(Http, BodyBufferGrowsNoFurtherThanTheCap) {
    serve_sized_bodies(server);
    serve();
    const struct {
        size_t cap;
        std::string path;
        size_t size;  // 0: refused as too large
    } cases[] = {
        {10000, "/sized/10000", 10000},
        {10000, "/chunked/10000", 10000},  // doubling from 4096 on the way
        {10000, "/sized/9000", 9000},
        {1000, "/sized/1000", 1000},  // a cap below the first capacity
        {10000, "/sized/10001", 0},
        {10000, "/chunked/10001", 0},
    };
    // malloc may round a block up by a few bytes, never by a doubling.
    constexpr size_t rounding = 32;
    for (const auto &c : cases) {
        // The cap is fixed when a table is created, so each row installs a new one.
        install([&](dvmovie_http_options &o) { o.max_body_bytes = c.cap; });
        char *body = nullptr;
        int64_t status = 0;
        // Calls dv_http_get directly, because the test needs the very block that was handed over
        // and not a copy of its text. The error text is cleared by hand so that a message from an
        // earlier row cannot satisfy a later one.
        g_dv.last_error[0] = '\0';
        int32_t rc = dv_http_get((server.base() + c.path).c_str(), &body, &status);
        // Frees the block on every way out, including the return inside a failed ASSERT and the
        // continue below. std::free accepts the null pointer of a refused body.
        std::unique_ptr<char, decltype(&std::free)> owned(body, &std::free);
        if (c.size == 0) {
            EXPECT_EQ(rc, DVMOVIE_ETRANSPORT) << c.path;
            EXPECT_EQ(dvmovie_last_error(), "transport: response too large (more than " +
                                                std::to_string(c.cap) + " bytes)")
                << c.path;
            EXPECT_EQ(body, nullptr) << c.path;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.path << ": " << dvmovie_last_error();
        ASSERT_NE(body, nullptr) << c.path;
        // strlen is a valid measure because the routes send only the letters b and c, so the first
        // NUL is the one added after the body.
        EXPECT_EQ(std::strlen(body), c.size) << c.path;
        // With a cap of 10000 the block may have at most 10000 + 1 + 32 = 10033 bytes. Plain
        // doubling would go 4096, 8192, 16384 and fail. With a cap of 1000 the bound is 1033, so a
        // first block of 4096 would fail too.
        EXPECT_LE(malloc_usable_size(body), c.cap + 1 + rounding) << c.path;
    }
}

// libcurl turns down a header line that fills its whole line buffer with the
// code it also uses for a real shortage: the text must name the header.
TEST_F(Http, OverlongHeaderLine) {
    // "X-Long: " and the line ending make the line 10 bytes longer than the value.
    server.get(R"(/header/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        res.set_header("X-Long", std::string(std::stoul(req.matches[1]), 'h'));
        text(res, "ok");
    });
    server.get(R"(/redirected/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        // The first answer is short and valid; the overlong line comes in the second one, after
        // libcurl has followed the redirect.
        res.set_redirect("/header/" + req.matches[1].str(), 302);
    });
    serve();
    install();
    // Taken from libcurl's own header, so the two boundary rows follow the library the test is
    // built with. The rows with 150000 need this limit to be at most 150010, the length of their
    // whole line.
    const size_t limit = CURL_MAX_HTTP_HEADER;
    const std::string refused = "transport: response header too large (a line of " +
                                std::to_string(limit) + " bytes or more)";
    const struct {
        const char *route;
        size_t value;  // bytes of the X-Long value
        bool ok;
    } cases[] = {
        {"/header/", limit - 11, true},   // the line one byte short of the limit
        {"/header/", limit - 10, false},  // the line as long as the limit
        {"/header/", 150000, false},
        {"/redirected/", 150000, false},  // in the answer after a redirect
        {"/header/", 10, true},           // the table is still usable
    };
    for (const auto &c : cases) {
        std::string path = c.route + std::to_string(c.value);
        auto out = get(path);
        if (c.ok) {
            EXPECT_EQ(out.rc, 0) << path << ": " << out.error;
            EXPECT_EQ(out.body, "ok") << path;
            // The stored value is cut at 255 characters: the row just below the limit reads back
            // as 255 letters, the last row as all 10.
            EXPECT_EQ(header("X-Long"), std::string(std::min<size_t>(c.value, 255), 'h')) << path;
        } else {
            EXPECT_EQ(out.rc, DVMOVIE_ETRANSPORT) << path;
            EXPECT_EQ(out.error, refused) << path;
            EXPECT_FALSE(out.has_body) << path;
            EXPECT_EQ(g_dv.header_count, 0) << path;
        }
    }

    // A status line that long fails before any header line has been read.
    dvh::RawAnswer raw("HTTP/1.1 200 " + std::string(limit, 'k') + "\r\n\r\n");
    ASSERT_GT(raw.port(), 0);
    auto out = get("http://127.0.0.1:" + std::to_string(raw.port()) + "/");
    EXPECT_EQ(out.rc, DVMOVIE_ETRANSPORT);
    EXPECT_EQ(out.error, refused);
}

TEST_F(Http, ServerThatNeverAnswersTimesOut) {
    dvh::Silent silent;
    ASSERT_GT(silent.port(), 0);
    install([](dvmovie_http_options &o) { o.total_timeout_ms = 300; });
    // A steady clock, so that a change of the system time during the test cannot distort the
    // measured span.
    auto start = steady_clock::now();
    auto out = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/api/AAA/IsMovie");
    auto took = steady_clock::now() - start;
    EXPECT_EQ(out.rc, DVMOVIE_ETRANSPORT);
    // rfind with position 0 can match only at the start, so this is a "starts with" test. What
    // follows the prefix is libcurl's detail text, which is left open.
    EXPECT_EQ(out.error.rfind("transport: Timeout was reached: ", 0), 0u) << out.error;
    EXPECT_EQ(dvmovie_last_http_code(), 0);
    // Bounded by the configured time-out, not by the server (generous margin).
    EXPECT_LT(took, milliseconds(5000));
}

TEST_F(Http, RefusedConnection) {
    install();
    int port = dvh::refused_port();
    ASSERT_GT(port, 0);
    int32_t movie = -1;
    // dvmovie_is_movie takes no URL, so the refused port has to be set as the library's host.
    dvmovie_set_host(("http://127.0.0.1:" + std::to_string(port)).c_str());
    EXPECT_EQ(dvmovie_is_movie("tt1", &movie), DVMOVIE_ETRANSPORT);
    std::string error = dvmovie_last_error();
    EXPECT_EQ(error.rfind("transport: Couldn't connect to server: ", 0), 0u) << error;
    EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << "the detail names the port";
    EXPECT_EQ(dvmovie_last_http_code(), 0);
}

TEST_F(Http, OnlyHttpAndHttps) {
    install();
    // No server is started: the scheme itself has to be refused. The file URL names a path that
    // exists on many Linux systems, so a backend that allowed the scheme could hand over a real
    // body there.
    for (const char *url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto out = get(url);
        EXPECT_EQ(out.rc, 1) << url;
        EXPECT_NE(out.error.find("Unsupported protocol"), std::string::npos) << out.error;
        EXPECT_FALSE(out.has_body) << url;
    }
}

TEST_F(Http, Redirects) {
    server.get("/start", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-First", "1");
        res.set_redirect("/final", 302);
    });
    server.get("/final", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Final", "1");
        text(res, "arrived");
    });
    server.get("/loop", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("/loop", 302);
    });
    // A POST redirected with 307 stays a POST with its body.
    server.post("/moved", [](const httplib::Request &, httplib::Response &res) {
        // 307 obliges the client to repeat the method and body, whereas after a 302 clients
        // commonly switch to GET. /target has only a POST route, so a GET would end in a 404.
        res.set_redirect("/target", 307);
    });
    server.post("/target", [](const httplib::Request &req, httplib::Response &res) {
        text(res, "got " + req.body);
    });
    serve();
    install();

    auto out = get("/start");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "arrived");
    EXPECT_EQ(header("X-Final"), "1");
    EXPECT_EQ(header("X-First"), "<none>") << "headers of the final response only";

    out = get("/loop");
    EXPECT_EQ(out.rc, 1);
    EXPECT_NE(out.error.find("redirects"), std::string::npos) << out.error;
    // The sixth answer is again a redirect, and following it would exceed the limit of 5, so the
    // transfer ends with an error instead of that answer.
    EXPECT_EQ(server.count("/loop"), 6u) << "the first request and 5 redirects";

    out = post("/moved", "tt9");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body, "got tt9");
}

// The client's port identifies the connection: equal ports mean that it was reused, a different
// port that a new one was opened.
TEST_F(Http, KeepAliveIsPerTable) {
    server.get("/ping", [](const httplib::Request &, httplib::Response &res) { text(res, "p"); });
    serve();
    install();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/ping").rc, 0);
    install();  // a new table, a new connection
    ASSERT_EQ(get("/ping").rc, 0);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
    EXPECT_NE(seen[2].remote_port, seen[3].remote_port);
}

// ---- retries of 429 and 503 -----------------------------------------------------

class Retry : public HttpTest {
protected:
    // Answers 503 (or 429) with retry_after until `failures` requests have
    // been turned away, then 200.
    int failures = 1000;
    // The handler reads this field and retry_after anew for each request, so a test can change
    // them after SetUp, between two calls.
    int turned_away_status = 503;
    std::string retry_after;

    // The route is registered before serve(), and no table is installed here: each test picks its
    // own retry options and installs one itself.
    void SetUp() override {
        HttpTest::SetUp();
        server.get("/busy", [this](const httplib::Request &, httplib::Response &res) {
            // The count already includes the request being answered. With failures = 2, requests 1
            // and 2 are turned away and request 3 is served. It runs on through a whole test, so
            // tests that loop compare differences.
            if (static_cast<int>(server.count("/busy")) <= failures) {
                if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
                res.set_header("X-Turned-Away", "1");
                return text(res, "busy", turned_away_status);
            }
            res.set_header("X-Served", "1");
            text(res, "served");
        });
        serve();
    }

    // The defaults suit tests: a 10 ms first step keeps back-off short, and a 5000 ms cap leaves
    // room for a Retry-After of a second or two.
    void install_retries(int max, int base_ms = 10, int max_wait_ms = 5000) {
        install([&](dvmovie_http_options &o) {
            o.retry_max = max;
            o.retry_base_ms = base_ms;
            o.retry_max_wait_ms = max_wait_ms;
        });
    }

    milliseconds gap(size_t first, size_t second) {
        // The indexes count every request the server has seen, from 0. at() throws if a retry was
        // not made, which fails the test instead of reading past the end.
        auto seen = server.seen();
        // The cast drops fractions, so a gap of 9.9 ms counts as 9 and cannot pass a check for 10.
        return std::chrono::duration_cast<milliseconds>(seen.at(second).when -
                                                        seen.at(first).when);
    }
};

TEST_F(Retry, OffByDefault) {
    // "0" permits an immediate retry, so the single request counted below shows that retries are
    // off, not that the wait was too long.
    retry_after = "0";
    install();
    auto out = get("/busy");
    EXPECT_EQ(out.rc, DVMOVIE_EHTTP);
    EXPECT_EQ(out.status, 503);
    EXPECT_EQ(out.body, "busy");
    EXPECT_EQ(server.count("/busy"), 1u);
}

TEST_F(Retry, BoundedCountThenTheAnswerAsItIs) {
    for (int status : {503, 429}) {
        turned_away_status = status;
        retry_after = "0";
        install_retries(2);
        // The server's count carries over from the first status to the second, hence the
        // difference.
        size_t before = server.count("/busy");
        auto out = get("/busy");
        EXPECT_EQ(out.rc, DVMOVIE_EHTTP);
        EXPECT_EQ(out.status, status);
        EXPECT_EQ(out.body, "busy");
        EXPECT_EQ(server.count("/busy") - before, 3u) << "one request and two retries";
    }
    // More than 10 retries are never made.
    install_retries(1000, 1, 1);
    size_t before = server.count("/busy");
    // 429 is what the last turn of the loop left in turned_away_status.
    EXPECT_EQ(get("/busy").status, 429);
    // 1000 retries were asked for and 10 made, which with the first request gives 11. The base and
    // cap of 1 ms keep them quick.
    EXPECT_EQ(server.count("/busy") - before, 11u);
}

TEST_F(Retry, SucceedsAfterBackOffWithoutRetryAfter) {
    failures = 2;
    install_retries(3, 20, 1000);
    auto out = get("/busy");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body, "served");
    EXPECT_EQ(header("X-Served"), "1");
    EXPECT_EQ(header("X-Turned-Away"), "<none>") << "headers of the final answer";
    EXPECT_EQ(server.count("/busy"), 3u);
    // Back-off waits at least half its step: 10 ms, then 20 ms.
    EXPECT_GE(gap(0, 1), milliseconds(10));
    // The step doubles from 20 ms to 40 ms, and half of 40 is 20. Only lower bounds are checked,
    // since a busy machine can stretch a wait.
    EXPECT_GE(gap(1, 2), milliseconds(20));
}

TEST_F(Retry, RetryAfterSeconds) {
    failures = 1;
    retry_after = "1";
    install_retries(2, 10, 5000);
    auto out = get("/busy");
    EXPECT_EQ(out.rc, 0) << out.error;
    ASSERT_EQ(server.count("/busy"), 2u);
    // The back-off step is just 10 ms here, so a gap of a second can come only from the header.
    EXPECT_GE(gap(0, 1), milliseconds(1000)) << "never earlier than the server asked";
}

TEST_F(Retry, RetryAfterHttpDate) {
    failures = 1;
    // Two seconds ahead: at least one whole second once cut to whole seconds.
    time_t when = std::time(nullptr) + 2;
    char date[64];
    tm utc{};
    // HTTP dates are in GMT, so the time is broken down as UTC and not as local time.
    gmtime_r(&when, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    retry_after = date;
    install_retries(2, 10, 5000);
    auto out = get("/busy");
    EXPECT_EQ(out.rc, 0) << out.error;
    ASSERT_EQ(server.count("/busy"), 2u);
    // Example: made at 10.95 s, the date says 12; a client that reads its clock at 11.02 s as 11
    // waits 1 second. The bound of 900 ms leaves some slack below that.
    EXPECT_GE(gap(0, 1), milliseconds(900)) << date;
}

TEST_F(Retry, RetryAfterLongerThanTheCapIsNotWaitedFor) {
    // Three ways to exceed the 2000 ms cap: a plain number of seconds, a number too large for 64
    // bits, and a distant date. An overflow in the second could turn it into a short wait, and the
    // count below would show the retry.
    const char *too_long[] = {"120", "99999999999999999999", "Wed, 01 Jan 2098 00:00:00 GMT"};
    for (const char *value : too_long) {
        retry_after = value;
        install_retries(3, 10, 2000);
        size_t before = server.count("/busy");
        auto start = steady_clock::now();
        auto out = get("/busy");
        EXPECT_EQ(out.status, 503) << value;
        // One request: a wait beyond the cap is not shortened to the cap, the retry is dropped
        // altogether.
        EXPECT_EQ(server.count("/busy") - before, 1u) << value;
        // The header stays readable, so a caller can decide for itself when to come back.
        EXPECT_EQ(header("Retry-After"), value);
        EXPECT_LT(steady_clock::now() - start, milliseconds(2000)) << value;
    }
}

// A value that gives no usable wait does not cancel the retry: each row makes the first request
// and its one allowed repeat.
TEST_F(Retry, PastDateOrUnreadableRetryAfterRetriesSoon) {
    for (const char *value : {"Thu, 01 Jan 1998 00:00:00 GMT", "soon", "-5"}) {
        retry_after = value;
        install_retries(1, 10, 2000);
        size_t before = server.count("/busy");
        EXPECT_EQ(get("/busy").status, 503) << value;
        EXPECT_EQ(server.count("/busy") - before, 2u) << value;
    }
}

// ---- options and the table's life ------------------------------------------

TEST(HttpOptions, Defaults) {
    dvmovie_http_options o;
    // Fills the struct with junk first, so a field that the initialiser forgets cannot pass as a
    // zero or a null pointer.
    std::memset(&o, 0x5a, sizeof o);
    dvmovie_http_options_init(&o);
    EXPECT_EQ(o.struct_size, sizeof o);
    EXPECT_EQ(o.connect_timeout_ms, 10000);
    EXPECT_EQ(o.total_timeout_ms, 30000);
    EXPECT_EQ(o.ca_file, nullptr);
    EXPECT_EQ(o.ca_path, nullptr);
    EXPECT_EQ(o.user_agent, nullptr);
    // 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB.
    EXPECT_EQ(o.max_body_bytes, 64u << 20);
    EXPECT_EQ(o.retry_max, 0);
    // Has nothing to compare; returning without a crash is the check.
    dvmovie_http_options_init(nullptr);
}

TEST(HttpOptions, RejectedOptionsGiveTheEmptyTable) {
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    o.struct_size = 0;  // never initialised
    dravik_io io = dravik_io_http(&o);
    EXPECT_EQ(io.ctx, nullptr);
    EXPECT_EQ(io.get, nullptr);
    EXPECT_EQ(io.post, nullptr);
    EXPECT_EQ(io.free, nullptr);

    dvmovie_http_options_init(&o);
    // A line break inside the value would end the User-Agent line and start another header in each
    // request, so the whole set of options is refused.
    o.user_agent = "agent\r\nX-Injected: 1";
    io = dravik_io_http(&o);
    EXPECT_EQ(io.get, nullptr);
    // Releasing the empty table that a refusal returns has to be harmless, so callers need no
    // special case.
    dravik_io_http_free(&io);
}

TEST_F(Retry, OlderOptionsStructKeepsLaterFieldsAtTheirDefaults) {
    retry_after = "0";
    dvmovie_http_options o;
    dvmovie_http_options_init(&o);
    o.retry_max = 3;
    // A caller built against a struct that ended before the retry fields.
    o.struct_size = offsetof(dvmovie_http_options, retry_max);
    io = dravik_io_http(&o);
    ASSERT_NE(io.get, nullptr);
    dvmovie_set_io(&io);
    EXPECT_EQ(get("/busy").status, 503);
    EXPECT_EQ(server.count("/busy"), 1u) << "retry_max lies beyond struct_size";
}

TEST_F(Http, UserAgentOption) {
    server.get("/ua", [](const httplib::Request &req, httplib::Response &res) {
        text(res, req.get_header_value("User-Agent"));
    });
    serve();
    install([](dvmovie_http_options &o) { o.user_agent = "probe/2"; });
    EXPECT_EQ(get("/ua").body, "probe/2");
    // An empty string counts as not set and gives the default agent, the same as a null pointer.
    install([](dvmovie_http_options &o) { o.user_agent = ""; });
    EXPECT_EQ(get("/ua").body, "dvmovie/" DVMOVIE_VERSION_STRING);
}

TEST_F(Http, NullOptionsAndRelease) {
    server.get("/ping", [](const httplib::Request &, httplib::Response &res) { text(res, "p"); });
    serve();
    io = dravik_io_http(nullptr);
    ASSERT_NE(io.get, nullptr);
    ASSERT_NE(io.post, nullptr);
    ASSERT_NE(io.free, nullptr);
    dvmovie_set_io(&io);
    EXPECT_EQ(get("/ping").rc, 0);

    // Bodies and error texts come from malloc: the table's free takes them.
    char *body = nullptr, *error = nullptr;
    int64_t status = 0;
    // Calls the table's own slot, without the library's wrapper, so the caller owns the body and
    // has to return it through io.free.
    EXPECT_EQ(io.get(io.ctx, (server.base() + "/ping").c_str(), &body, &status, &error), 0);
    EXPECT_EQ(status, 200);
    io.free(io.ctx, body);
    std::string refused = "http://127.0.0.1:" + std::to_string(dvh::refused_port()) + "/";
    EXPECT_NE(io.get(io.ctx, refused.c_str(), &body, &status, &error), 0);
    ASSERT_NE(error, nullptr);
    // Only the error text is released here; the body of the earlier call has already been freed
    // and must not be freed twice.
    io.free(io.ctx, error);
    // Slots the caller does not give are left alone.
    EXPECT_EQ(io.get(io.ctx, (server.base() + "/ping").c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_NE(io.post(io.ctx, refused.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // Releasing the installed table takes it out of the library too.
    dravik_io copy = io;
    dravik_io_http_free(&io);
    EXPECT_EQ(io.ctx, nullptr);
    EXPECT_EQ(io.get, nullptr);
    EXPECT_EQ(g_dv.io_installed, 0);
    // The library has to report that it has no backend; calling through the old table would use a
    // context that has been released.
    EXPECT_EQ(get("/ping").rc, DVMOVIE_ENOBACKEND);
    (void)copy;

    // The first release set the fields of io to null, and that is what makes this second call
    // harmless.
    dravik_io_http_free(&io);  // a second call
    dravik_io_http_free(nullptr);
    dravik_io empty{};
    dravik_io_http_free(&empty);
    int marker = 0;
    dravik_io other{};
    // A foreign table with a context and a get function, so it cannot be passed over merely for
    // being empty. The context points to a local variable, and releasing it as if it came from the
    // heap would corrupt memory.
    other.ctx = &marker;
    other.get = [](void *, const char *, char **, int64_t *, char **) -> int32_t { return -1; };
    dravik_io_http_free(&other);  // not one of ours: left alone
    EXPECT_EQ(other.ctx, &marker);
    EXPECT_NE(other.get, nullptr);
}

TEST_F(Http, ReleasingAnotherTableLeavesTheInstalledOne) {
    server.get("/ping", [](const httplib::Request &, httplib::Response &res) { text(res, "p"); });
    serve();
    install();
    dravik_io second = dravik_io_http(nullptr);
    ASSERT_NE(second.get, nullptr);
    // This table was never installed, so its release must leave the library's installed one in
    // place, with its flag set and its connection working.
    dravik_io_http_free(&second);
    EXPECT_EQ(g_dv.io_installed, 1);
    EXPECT_EQ(get("/ping").rc, 0);
}

}  // namespace
