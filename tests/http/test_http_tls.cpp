// The network backend over HTTPS on loopback, with a CA and certificates
// that each test makes for itself.
#include "http_fixture.h"

#include <memory>
#include <string>

namespace {

// Adds a TLS server and freshly made certificates to the base fixture. A test calls serve_tls to
// start the server, installs a backend with the CA options it wants, then requests; the plain
// server comes from HttpTest.
class Https : public dvh::HttpTest {
protected:
    dvh::Pki pki;
    // Built from pki, so it must stay declared after it. As a member it keeps the c_str() handed
    // to the options valid for the whole test.
    const std::string ca = pki.ca_file();
    std::unique_ptr<dvh::Server> tls;

    void SetUp() override {
        dvh::HttpTest::SetUp();
        // A fatal failure here skips the test body, but TearDown still runs, with tls still null.
        ASSERT_TRUE(pki.ok()) << pki.error();
    }

    void TearDown() override {
        dravik_io_http_free(&io);
        // The /to-plain handler reads server through this, so the TLS server goes before the base
        // fixture is torn down.
        tls.reset();
        dvh::HttpTest::TearDown();
    }

    // An HTTPS server with the given certificate, answering IsMovie with
    // "true" and redirecting /to-plain to the plain server's /plain.
    void serve_tls(const std::string &cert, const std::string &key) {
        tls = std::make_unique<dvh::Server>(cert, key);
        tls->get("/api/AAA/IsMovie", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("true", "text/plain");
        });
        // The plain server's address is read when a request arrives, so that server has to be up
        // by then, not when the route is added.
        tls->get("/to-plain", [this](const httplib::Request &, httplib::Response &res) {
            res.set_redirect(server.base() + "/plain", 302);
        });
        // A relative target keeps the scheme and host, so this redirect stays on HTTPS.
        tls->get("/to-tls", [](const httplib::Request &, httplib::Response &res) {
            res.set_redirect("/api/AAA/IsMovie", 302);
        });
        ASSERT_TRUE(tls->start()) << "HTTPS loopback server did not start";
        dvmovie_set_host(tls->base().c_str());
    }

    // Gives "rc/movie". Starting movie at -1 shows whether the call wrote it: "1/0" is a failure
    // that set it to 0, "0/1" a success for a movie.
    std::string ask() {
        int32_t movie = -1;
        int32_t rc = dvmovie_is_movie("tt1", &movie);
        return std::to_string(rc) + "/" + std::to_string(movie);
    }
};

TEST_F(Https, RefusedWithoutTheCa) {
    serve_tls(pki.cert(), pki.key());
    install();
    EXPECT_EQ(ask(), "1/0");
    std::string error = dvmovie_last_error();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("transport: ", 0), 0u) << error;
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_EQ(tls->seen().size(), 0u) << "no request reaches an unverified server";
}

TEST_F(Https, AcceptedWithTheCaFileOrDirectory) {
    serve_tls(pki.cert(), pki.key());
    install([&](dvmovie_http_options &o) { o.ca_file = ca.c_str(); });
    EXPECT_EQ(ask(), "0/1") << dvmovie_last_error();
    EXPECT_EQ(dvmovie_last_http_code(), 200);

    std::string dir = pki.ca_dir();
    install([&](dvmovie_http_options &o) { o.ca_path = dir.c_str(); });
    EXPECT_EQ(ask(), "0/1") << dvmovie_last_error();
    // One request per install shows that the second answer was fetched again through the
    // directory.
    EXPECT_EQ(tls->seen().size(), 2u);
}

TEST_F(Https, HostNameIsVerified) {
    // Signed by the trusted CA, but for another name than 127.0.0.1.
    serve_tls(pki.other_cert(), pki.other_key());
    install([&](dvmovie_http_options &o) { o.ca_file = ca.c_str(); });
    EXPECT_EQ(ask(), "1/0");
    std::string error = dvmovie_last_error();
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    EXPECT_EQ(tls->seen().size(), 0u);
}

TEST_F(Https, UnreadableCaFileIsATransportFailure) {
    serve_tls(pki.cert(), pki.key());
    std::string missing = pki.dir() + "/no-such-ca.pem";
    install([&](dvmovie_http_options &o) { o.ca_file = missing.c_str(); });
    EXPECT_EQ(ask(), "1/0");
    std::string error = dvmovie_last_error();
    EXPECT_NE(error.find("no-such-ca.pem"), std::string::npos) << error;
}

TEST_F(Https, RedirectsNeverLeaveHttps) {
    server.get("/plain", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("plain", "text/plain");
    });
    serve();
    serve_tls(pki.cert(), pki.key());
    install([&](dvmovie_http_options &o) { o.ca_file = ca.c_str(); });

    auto out = get(tls->base() + "/to-plain");
    EXPECT_EQ(out.rc, 1);
    EXPECT_FALSE(out.has_body);
    EXPECT_NE(out.error.find("http"), std::string::npos) << out.error;
    EXPECT_EQ(server.seen().size(), 0u) << "the plain server is never asked";

    // The counterpart: a redirect that stays on HTTPS is followed, so the failure above comes from
    // the change of scheme, not from redirects as such.
    out = get(tls->base() + "/to-tls");
    EXPECT_EQ(out.rc, 0) << out.error;
    EXPECT_EQ(out.body, "true");
}

}  // namespace
