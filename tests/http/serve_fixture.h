// What the tests of dvmovie serve share: the server run as a process (a
// BackgroundProcess: its pid, for its memory, and an optional address-space
// limit), raw TCP clients for requests no HTTP library would send, a reader of
// the answers that come back, and the fixture that starts and stops servers.
#pragma once

#ifndef DVMOVIE_CLI
#error "serve_fixture.h runs the client that DVMOVIE_CLI names"
#endif

#include "background_process.h"
#include "cli.h"
#include "dvmovie.h"
#include "run_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Defined in a build under AddressSanitizer, whose reservations make memory
// figures and address-space limits meaningless.
#if defined(__SANITIZE_ADDRESS__)
#define DVMOVIE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVMOVIE_TEST_ASAN 1
#endif
#endif

namespace dvs {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The bundled data the build puts next to the client, which serve answers from.
inline std::string bundled_dir() {
    return (std::filesystem::path(DVMOVIE_CLI).parent_path() / "canned").string();
}

// The port of a base URL "scheme://127.0.0.1:PORT".
inline int port_of(const std::string &url) {
    return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// Raises this process's open-file limit as far as it goes, for tests that
// hold hundreds of connections; the limit it now has.
inline rlim_t more_files() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

// dvmovie serve as a process (the client that DVMOVIE_CLI names).
class ServeProcess : public dvt::BackgroundProcess {
public:
    ServeProcess(const std::vector<std::string> &args, const std::string &dir,
                 rlim_t address_space = 0)
        : BackgroundProcess(DVMOVIE_CLI, args, dir, address_space) {}
};

// A TCP connection to 127.0.0.1 for requests an HTTP library would not send.
class Raw {
public:
    // A receive buffer of rcvbuf bytes when given, set before connecting, so
    // that a client that does not read stops the server's sending soon.
    explicit Raw(int port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0) ::close(fd_);
    }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::string &bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }

    // What came until `until` is in it, the peer closed or `wait` passed.
    std::string receive(const std::string &until, milliseconds wait = seconds(10)) {
        const auto end = steady_clock::now() + wait;
        while (fd_ >= 0 && !closed_ && (until.empty() || got_.find(until) == std::string::npos)) {
            auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, static_cast<size_t>(n));
        }
        return got_;
    }
    // Everything until the peer closes, or what came within the wait.
    std::string receive_all(milliseconds wait) { return receive("", wait); }
    // The peer closed (or reset) the connection, as far as receive() saw.
    bool closed() const { return closed_; }
    // Whether the peer has closed by now, without waiting.
    bool closed_now() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return closed_;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got_.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) closed_ = true;
        return closed_;
    }

private:
    int fd_ = -1;
    std::string got_;
    bool closed_ = false;
};

// One answer read off a connection.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> fields;  // names in lower case
    std::string body;
};

// The final answers in `bytes` (100 Continue passed over), each framed by its
// Content-Length, in order; an answer cut short ends the list.
inline std::vector<Answer> answers_in(const std::string &bytes) {
    std::vector<Answer> list;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) break;
        Answer a;
        a.status = std::atoi(bytes.c_str() + at + 9);
        size_t line = bytes.find("\r\n", at) + 2;
        while (line < end) {
            const size_t next = bytes.find("\r\n", line);
            const std::string field = bytes.substr(line, next - line);
            const size_t colon = field.find(':');
            std::string name = field.substr(0, colon);
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.fields[name] = field.substr(colon + 2);
            line = next + 2;
        }
        if (a.status >= 100 && a.status < 200) {  // an interim answer: no body
            at = end + 4;
            continue;
        }
        const size_t length = std::strtoul(a.fields["content-length"].c_str(), nullptr, 10);
        if (end + 4 + length > bytes.size()) break;
        a.body = bytes.substr(end + 4, length);
        at = end + 4 + length;
        list.push_back(std::move(a));
    }
    return list;
}

// The answer a canned backend gives a request, called directly.
inline std::string canned_answer(const std::string &dir, bool post, const std::string &path,
                                 const std::string &body = "") {
    dravik_io fake = dravik_io_fake(dir.c_str());
    char *out = nullptr, *error = nullptr;
    int64_t status = 0;
    const std::string url = "http://127.0.0.1:1" + path;
    if (post)
        fake.post(fake.ctx, url.c_str(), body.c_str(), "text/plain", &out, &status, &error);
    else
        fake.get(fake.ctx, url.c_str(), &out, &status, &error);
    std::string answer = out ? out : "";
    fake.free(fake.ctx, out);
    fake.free(fake.ctx, error);
    return answer;
}

class ServeTest : public dvt::CliTest {
protected:
    ServeTest() : CliTest("dvmovie-serve") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CliTest::SetUp());
        dvt::ProcessResult probe = run({"serve", "--max-body", "x"});
        if (probe.err.find("not available") != std::string::npos)
            GTEST_SKIP() << "this dvmovie was built without serve";
    }

    // dvmovie serve on a free loopback port, with its base URL; the test
    // fails when it printed none.
    std::unique_ptr<ServeProcess> start(std::vector<std::string> args, std::string &url) {
        args.insert(args.begin(), {"serve", "--listen", "127.0.0.1:0"});
        auto server = std::make_unique<ServeProcess>(args, tmp);
        url = server->first_line(seconds(20));
        EXPECT_NE(url, "") << "serve printed no address: " << server->err();
        return server;
    }

    // Stops the server as an operator would and expects a clean end.
    static void stop(ServeProcess &server, int sig = SIGTERM) {
        ASSERT_TRUE(server.signal(sig));
        EXPECT_EQ(server.wait(seconds(10)), 0) << server.err();
    }
};

}  // namespace dvs
