// The dvmovie client with --host, run as a process against loopback servers.
#include <gtest/gtest.h>

#ifndef DVMOVIE_CLI

// Runs the client as a child process against servers on loopback and checks three things: its exit
// status, what it prints, and the requests the server recorded. The fixture registers its routes
// and starts a plain HTTP server before a test body runs, and the TLS test brings up a second
// server of its own. Canned answers depend on the id or language sent, so the client's output
// shows which options reached the wire. Without DVMOVIE_CLI there is no program to run, and a
// single skipped test stands in for the rest.
TEST(HttpCli, NotBuilt) { GTEST_SKIP() << "the dvmovie client is not part of this build"; }

#else

#include "loopback.h"

#include "cli.h"
#include "dvmovie.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Result = dvt::ProcessResult;

class HttpCli : public dvt::CliTest {
protected:
    HttpCli() : CliTest("dvmovie-httpcli") {}

    // A new fixture object is built for each test, so the recorded requests start empty and the
    // exact counts below hold.
    dvh::Server server;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CliTest::SetUp());
        server.get("/api/AAA/IsMovie", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content(req.get_param_value("imdbId") == "tt0000001" ? "true" : "false",
                            "text/plain");
        });
        server.get("/api/AAA/GetMovieBasic", [](const httplib::Request &req,
                                                httplib::Response &res) {
            std::string id = req.get_param_value("imdbId");
            // This one id makes the route answer 404, which drives the HTTP failure test.
            if (id == "tt0000404") {
                res.status = 404;
                return res.set_content("{}", "application/json");
            }
            // The language is echoed in the title so that a test can see --lang arrive.
            res.set_content("{\"imDbId\":\"" + id + "\",\"title\":\"Film in " +
                                req.get_param_value("language") + "\"}",
                            "application/json");
        });
        server.post("/api/AAA/GetMovieBasics", [](const httplib::Request &req,
                                                  httplib::Response &res) {
            std::string out = "[";
            std::stringstream ss(req.body);
            for (std::string id; std::getline(ss, id, ',');) {
                // A size above 1 means a record already follows the opening bracket, so "a,b"
                // gives two records with one comma between them.
                if (out.size() > 1) out += ",";
                out += "{\"imDbId\":\"" + id + "\",\"title\":\"T\"}";
            }
            res.set_content(out + "]", "application/json");
        });
        ASSERT_TRUE(server.start());
    }

    // GoogleTest calls this even after a fatal failure in SetUp, so stop() can be reached without
    // a successful start().
    void TearDown() override { server.stop(); }
};

TEST_F(HttpCli, AsksTheHost) {
    Result r = run({"--host", server.base(), "is-movie", "tt0000001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");

    // A trailing slash is dropped; options may follow the command.
    r = run({"basic", "tt0000002", "--lang", "de-DE", "--host=" + server.base() + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Film in de-DE\""), std::string::npos) << r.out;

    r = run({"--host", server.base(), "basics", "tt0000003", "tt0000004"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One line per record: two ids give two newlines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

    auto seen = server.seen();
    // Fatal, because the lines after it index the list. Three runs make three requests, so both
    // ids of the batch travelled in one body.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/api/AAA/IsMovie?imdbId=tt0000001");
    EXPECT_EQ(seen[1].target, "/api/AAA/GetMovieBasic?imdbId=tt0000002&language=de-DE");
    EXPECT_EQ(seen[2].body, "tt0000003,tt0000004");
    EXPECT_EQ(seen[2].content_type, "text/plain");
}

TEST_F(HttpCli, FailuresBecomeExitStatuses) {
    Result r = run({"--host", server.base(), "basic", "tt0000404"});
    // Library errors exit with 10 plus the error code.
    EXPECT_EQ(r.status, 10 + DVMOVIE_EHTTP);
    EXPECT_EQ(r.err, "dvmovie: HTTP 404\n");

    std::string refused = "http://127.0.0.1:" + std::to_string(dvh::refused_port());
    r = run({"--host", refused, "is-movie", "tt0000001"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    // rfind with position 0 tests for a prefix, leaving the end of the message free.
    EXPECT_EQ(r.err.rfind("dvmovie: transport: Couldn't connect to server", 0), 0u) << r.err;

    dvh::Silent silent;
    ASSERT_GT(silent.port(), 0);
    // The status matches the refused connection's; only the message tells them apart.
    r = run({"--host", "http://127.0.0.1:" + std::to_string(silent.port()), "--timeout", "0.3",
             "is-movie", "tt0000001"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_EQ(r.err.rfind("dvmovie: transport: Timeout was reached", 0), 0u) << r.err;
}

TEST_F(HttpCli, HttpsWithTheCaFile) {
    dvh::Pki pki;
    ASSERT_TRUE(pki.ok()) << pki.error();
    dvh::Server tls(pki.cert(), pki.key());
    tls.get("/api/AAA/IsMovie", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("true", "text/plain");
    });
    ASSERT_TRUE(tls.start());
    Result r = run({"--host", tls.base(), "is-movie", "tt0000001"});
    EXPECT_EQ(r.status, 10 + DVMOVIE_ETRANSPORT);
    EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;

    r = run({"--host", tls.base(), "--ca-file", pki.ca_file(), "is-movie", "tt0000001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    // Only the run given the CA file got as far as a request; the first stopped at the
    // certificate.
    EXPECT_EQ(tls.seen().size(), 1u);
}

TEST_F(HttpCli, BadNetworkOptions) {
    expect_usage_errors({
        {"--ca-file", "/tmp/ca.pem", "is-movie", "tt1"},
        {"--timeout", "5", "is-movie", "tt1"},
        {"--host", server.base(), "--stub", "is-movie", "tt1"},
        {"--host", server.base(), "--canned", "/tmp", "is-movie", "tt1"},
        {"--host", "", "is-movie", "tt1"},
        {"--host", "/", "is-movie", "tt1"},
        {"--host", "https://" + std::string(260, 'h'), "is-movie", "tt1"},
        {"--host", server.base(), "--timeout", "0", "is-movie", "tt1"},
        {"--host", server.base(), "--timeout", "-1", "is-movie", "tt1"},
        {"--host", server.base(), "--timeout", "soon", "is-movie", "tt1"},
        {"--host", server.base(), "--timeout", "nan", "is-movie", "tt1"},
        {"--host", server.base(), "--timeout", "1e9", "is-movie", "tt1"},
        {"--host", server.base(), "--ca-file", "", "is-movie", "tt1"},
        {"--host"},
    });
    // Bad options are rejected before anything is sent, even where the host is valid.
    EXPECT_EQ(server.seen().size(), 0u);
}

}  // namespace

#endif
