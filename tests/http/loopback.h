// Loopback servers for the network backend's tests: a real HTTP or HTTPS
// server on 127.0.0.1 at a free port, started and stopped by the test, plus a
// listener that never answers, a port that refuses, and a throw-away CA.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dvh {

// The servers, listeners and the certificate directory own a thread, a socket
// or files: none of them is copied.
struct NoCopy {
    NoCopy() = default;
    NoCopy(const NoCopy &) = delete;
    NoCopy &operator=(const NoCopy &) = delete;
};

// What the server received, one entry per request.
struct Seen {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent
    std::string body;
    std::string content_type;
    std::string user_agent;
    std::string accept_encoding;
    bool has_expect = false;
    int remote_port = -1;
    std::chrono::steady_clock::time_point when;
};

// The ids of a batch request's body, as the service reads them.
inline std::vector<std::string> split_ids(const std::string &body) {
    std::vector<std::string> out;
    std::stringstream ss(body);
    std::string id;
    while (std::getline(ss, id, ','))
        if (!id.empty()) out.push_back(id);
    return out;
}

class Server : NoCopy {
public:
    // Plain HTTP.
    Server();
    // HTTPS with this certificate chain and key (PEM files).
    Server(const std::string &cert_file, const std::string &key_file);
    ~Server();

    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;
    // Routes must be added before start().
    void get(const std::string &pattern, Handler h);
    void post(const std::string &pattern, Handler h);

    // Binds 127.0.0.1 on a free port and serves from a thread; false when it
    // could not.
    bool start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string base() const;
    std::vector<Seen> seen() const;
    size_t count(const std::string &path) const;

private:
    Handler recording(Handler h);

    std::unique_ptr<httplib::Server> svr_;
    bool tls_ = false;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

// A listener on 127.0.0.1 that accepts connections into its backlog and never
// reads or answers.
class Silent : NoCopy {
public:
    Silent();
    ~Silent();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// A listener on 127.0.0.1 that answers every connection with the same bytes,
// whatever was asked, and then closes it: for answers that the server above
// would never send (an over-long status line).
class RawAnswer : NoCopy {
public:
    explicit RawAnswer(std::string bytes);
    ~RawAnswer();
    int port() const { return port_; }

private:
    void serve();

    std::string bytes_;
    int fd_ = -1;
    int port_ = -1;
    std::thread thread_;
};

// A 127.0.0.1 port with nothing listening (bound once, then released).
int refused_port();

// gzip of data.
std::string gzip(const std::string &data);

// A CA and server certificates made with the openssl command line in a fresh
// temporary directory, removed again with the object.
class Pki : NoCopy {
public:
    Pki();
    ~Pki();

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    std::string dir() const { return dir_; }
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    // A directory holding the CA under its hashed name (for ca_path).
    std::string ca_dir() const { return dir_ + "/cadir"; }
    // Certificate for 127.0.0.1 and localhost, signed by the CA.
    std::string cert() const { return dir_ + "/server.pem"; }
    std::string key() const { return dir_ + "/server.key"; }
    // Certificate signed by the CA, but for another host name only.
    std::string other_cert() const { return dir_ + "/other.pem"; }
    std::string other_key() const { return dir_ + "/other.key"; }

private:
    bool run(const std::string &args);
    bool make_leaf(const std::string &name, const std::string &san);
    bool make_ca_dir();

    std::string dir_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace dvh
