#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#ifndef DVMOVIE_OPENSSL
// A build may define this as the path of another binary; it has to be a string literal, because
// Pki::run joins it to its neighbours at compile time.
#define DVMOVIE_OPENSSL "openssl"
#endif

namespace dvh {

namespace {

// A TCP socket bound to 127.0.0.1 on a port the system picks.
int bind_loopback(int *port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    // Port 0 asks the system for a free port, and getsockname then reads back the one it assigned.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The same, listening; -1 with the port -1 when it could not.
int listen_loopback(int *port) {
    int fd = bind_loopback(port);
    // Once listening, the kernel completes handshakes by itself, up to the backlog, which lets
    // Silent accept connections without any code running.
    if (fd >= 0 && ::listen(fd, 8) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) *port = -1;
    return fd;
}

}  // namespace

// ---- Server -------------------------------------------------------------------

Server::Server() : svr_(std::make_unique<httplib::Server>()) {}

// Unusable certificate files do not throw here; they make is_valid() false, which start() reports.
Server::Server(const std::string &cert_file, const std::string &key_file)
    : svr_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {}

// The thread must be joined before the members go: its handlers use mu_ and seen_, and destroying
// a joinable std::thread ends the program.
Server::~Server() { stop(); }

// Only requests that match a route are logged; httplib answers others with 404 without coming
// here. An absent header is stored as an empty string.
Server::Handler Server::recording(Handler h) {
    return [this, h](const httplib::Request &req, httplib::Response &res) {
        Seen s;
        s.method = req.method;
        s.path = req.path;
        s.target = req.target;
        s.body = req.body;
        s.content_type = req.get_header_value("Content-Type");
        s.user_agent = req.get_header_value("User-Agent");
        s.accept_encoding = req.get_header_value("Accept-Encoding");
        s.has_expect = req.has_header("Expect");
        s.remote_port = req.remote_port;
        s.when = std::chrono::steady_clock::now();
        {
            // The lock covers just the append and is released before the handler runs, so a
            // handler may call seen() or count() without deadlocking.
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(s);
        }
        h(req, res);
    };
}

void Server::get(const std::string &pattern, Handler h) { svr_->Get(pattern, recording(h)); }

void Server::post(const std::string &pattern, Handler h) { svr_->Post(pattern, recording(h)); }

bool Server::start() {
    if (!svr_->is_valid()) return false;
    // Short keep-alive waits so that stopping never lingers on an idle
    // connection; enough requests per connection for every test.
    svr_->set_keep_alive_timeout(2);
    svr_->set_keep_alive_max_count(1000);
    svr_->set_read_timeout(5);
    svr_->set_write_timeout(5);
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // Waits at most 400 times 5 ms, about two seconds, for the thread to enter its loop. If it
    // does not, thread_ stays joinable and stop() still cleans up.
    for (int i = 0; i < 400 && !svr_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return svr_->is_running();
}

void Server::stop() {
    if (thread_.joinable()) {
        // listen_after_bind may not have set its flag yet; stop() is a no-op then.
        for (int i = 0; i < 400 && !svr_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        svr_->stop();
        thread_.join();
    }
}

std::string Server::base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Seen> Server::seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

// Compares the path without its query, so "/a?x=1" counts towards "/a".
size_t Server::count(const std::string &path) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &s : seen_) n += s.path == path;
    return n;
}

// ---- Silent, refused_port -----------------------------------------------------------

Silent::Silent() { fd_ = listen_loopback(&port_); }

Silent::~Silent() {
    if (fd_ >= 0) ::close(fd_);
}

// The socket is bound but never listens, so after the close a connection to this port is refused
// as long as no other process takes it.
int refused_port() {
    int port = -1;
    int fd = bind_loopback(&port);
    if (fd < 0) return -1;
    ::close(fd);
    return port;
}

// ---- RawAnswer ---------------------------------------------------------------------

RawAnswer::RawAnswer(std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = listen_loopback(&port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

// The order matters: shutdown makes accept() fail, the thread then returns, and only after the
// join is the descriptor closed, so its number cannot be reused while the thread still holds it.
RawAnswer::~RawAnswer() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
    thread_.join();
    ::close(fd_);
}

void RawAnswer::serve() {
    for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Limits each wait for the client to five seconds, so a silent one cannot hold up this
        // loop, and with it the destructor's join, for good. The answer is sent even after a
        // timeout.
        timeval wait{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // The request, up to the end of its header block.
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // The client may give up halfway through: no SIGPIPE then.
        for (size_t sent = 0; sent < bytes_.size();) {
            ssize_t n = ::send(c, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }
}

// ---- gzip ---------------------------------------------------------------------------

std::string gzip(const std::string &data) {
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the worst-case size for these settings, so a single deflate call with
    // Z_FINISH can complete the stream.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Even empty input compresses to a non-empty gzip stream, so an empty result means failure.
    return rc == Z_STREAM_END ? out : std::string();
}

// ---- Pki ----------------------------------------------------------------------------

namespace {

void write_file(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(path) << text;
}

}  // namespace

Pki::Pki() {
    std::string templ = (std::filesystem::temp_directory_path() / "dvmovie-pki-XXXXXX").string();
    if (!::mkdtemp(&templ[0])) {
        error_ = "mkdtemp failed";
        return;
    }
    // Set only once the directory exists; while dir_ is empty the destructor removes nothing.
    dir_ = templ;
    write_file(dir_ + "/ca.cnf",
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = dvmovie test CA\n"
               "[ca_ext]\nbasicConstraints = critical, CA:TRUE\n"
               "keyUsage = critical, keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\n");
    // The CA has to come first because both leaves are signed with its key. The chain stops at the
    // first failure, which keeps that step's message in error_.
    ok_ = run("req -x509 -config ca.cnf -extensions ca_ext -newkey ec -pkeyopt "
              "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2") &&
          make_leaf("server", "IP:127.0.0.1, DNS:localhost") &&
          make_leaf("other", "DNS:other.invalid") && make_ca_dir();
}

bool Pki::make_leaf(const std::string &name, const std::string &san) {
    write_file(dir_ + "/" + name + ".cnf",
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + name +
                   "\n[leaf_ext]\nbasicConstraints = CA:FALSE\n"
                   "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
                   "subjectAltName = " + san + "\n");
    // Makes a key and a signing request, then has the CA sign it. The serial comes from the name's
    // length, 7 for "server" and 6 for "other", so the two differ; a further leaf needs a name of
    // another length.
    return run("req -new -config " + name + ".cnf -newkey ec -pkeyopt "
               "ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
               ".csr") &&
           run("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
               std::to_string(name.size() + 1) + " -days 2 -extfile " + name +
               ".cnf -extensions leaf_ext -out " + name + ".pem");
}

bool Pki::make_ca_dir() {
    std::error_code ec;
    std::filesystem::create_directory(ca_dir(), ec);
    if (!ec) std::filesystem::copy_file(ca_file(), ca_dir() + "/ca.pem", ec);
    if (ec) {
        error_ = "cannot fill " + ca_dir() + ": " + ec.message();
        return false;
    }
    // rehash adds the hash-named links by which OpenSSL looks up a CA in a directory, so the
    // certificate must already be there.
    return run("rehash cadir");
}

bool Pki::run(const std::string &args) {
    // Changing into the directory first lets the arguments use bare file names.
    std::string cmd = "cd '" + dir_ + "' && '" DVMOVIE_OPENSSL "' " + args + " >>log.txt 2>&1";
    if (std::system(cmd.c_str()) == 0) return true;
    // The log is appended to by every command, so the message also holds the output of earlier
    // steps.
    std::ifstream log(dir_ + "/log.txt");
    std::stringstream ss;
    ss << log.rdbuf();
    error_ = "openssl " + args + " failed:\n" + ss.str();
    return false;
}

Pki::~Pki() {
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace dvh
