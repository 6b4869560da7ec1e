// dvmovie serve: the service's endpoints over HTTP or HTTPS (cpp-httplib), each
// request handed to the library's canned backend with the URL the library would
// have sent, so that routing, file names, statuses and bodies are exactly those
// of the offline backend. httplib serves many connections at once; the canned
// backend, whose tables share one process-wide directory buffer, is called one
// request at a time.
#include "dvmovie_cli.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace dvcli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Workers for connections: each open connection, idle or not, holds one, so
// there are enough for many clients that keep theirs alive.
constexpr size_t worker_threads = 64;
constexpr size_t requests_per_connection = 100;

enum class Method { get, post };

struct Endpoint {
    const char *path;
    Method method;
    const char *content_type;  // of a successful answer
};

// Every endpoint the library calls.
constexpr Endpoint endpoints[] = {
    {"/api/AAA/IsMovie", Method::get, "text/plain"},
    {"/api/AAA/GetMovieBasic", Method::get, "application/json"},
    {"/api/AAA/GetMovieDetail", Method::get, "application/json"},
    {"/api/AAA/GetMovieBasics", Method::post, "application/json"},
    {"/api/AAA/GetMovieDetails", Method::post, "application/json"},
    {"/api/AAA/GetMovieTranslations", Method::post, "application/json"},
};

const Endpoint *endpoint_at(const std::string &path) {
    for (const Endpoint &e : endpoints)
        if (path == e.path) return &e;
    return nullptr;
}

void plain(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

// The canned backend's table, called one request at a time.
class Canned {
public:
    Canned(const dravik_io &io, std::string base) : io_(io), base_(std::move(base)) {}

    // Answers with the backend's body and status; a request it cannot answer
    // gets its status (404: no such file) with its error text as the body.
    void answer(const Endpoint &e, const httplib::Request &req, const std::string &body,
                httplib::Response &res) {
        const std::string url = base_ + req.target;
        char *out = nullptr, *error = nullptr;
        int64_t status = 0;
        int32_t rc = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rc = e.method == Method::get
                     ? io_.get(io_.ctx, url.c_str(), &out, &status, &error)
                     : io_.post(io_.ctx, url.c_str(), body.c_str(), "text/plain", &out, &status,
                                &error);
        }
        auto release = [this](char *p) { io_.free ? io_.free(io_.ctx, p) : std::free(p); };
        std::unique_ptr<char, decltype(release)> out_block(out, release),
            error_block(error, release);
        const bool valid = status >= 100 && status <= 599;
        if (rc == 0) {
            // Up to its first NUL byte, as the library reads a body.
            res.status = valid ? static_cast<int>(status) : 502;
            res.set_content(out ? out : "", e.content_type);
        } else {
            plain(res, valid && status >= 400 ? static_cast<int>(status) : 500,
                  error ? error : "the canned backend failed");
        }
    }

private:
    dravik_io io_;
    std::string base_;
    std::mutex mu_;
};

// The request body, read up to the limit. 0, or the status to answer with:
// 413 when it is larger, 400 when it could not be read. httplib refuses a
// Content-Length over the limit itself and skips that body; a chunked one is
// read on and dropped here, up to a bound, so that the connection stays
// usable for the client's next request.
int read_body(const httplib::Request &req, const httplib::ContentReader &reader, uint64_t limit,
              const httplib::Response &res, std::string &body) {
    // HTTP gives a request with neither a length nor chunks no body; httplib
    // 0.11 would wait for one until the connection ends.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return 0;
    constexpr uint64_t dropped_at_most = uint64_t{64} << 20;
    uint64_t seen = 0;
    bool read = reader([&](const char *data, size_t n) {
        seen += n;
        if (seen <= limit) body.append(data, n);
        return seen <= limit || seen - limit <= dropped_at_most;
    });
    if (seen > limit || res.status == 413) return 413;
    return read ? 0 : 400;
}

// A request that names no endpoint, or an endpoint with the other method.
void not_here(const httplib::Request &req, httplib::Response &res) {
    const Endpoint *e = endpoint_at(req.path);
    if (!e) return plain(res, 404, "no such endpoint: " + req.path);
    const char *allowed = e->method == Method::get ? "GET" : "POST";
    res.set_header("Allow", allowed);
    plain(res, 405, std::string("method not allowed: use ") + allowed);
}

// The body of a refusal: httplib's own (a malformed request, an over-long
// target) come without one.
const char *refusal(int status) {
    switch (status) {
    case 400: return "bad request";
    case 413: return "request body too large";
    case 414: return "request target too long";
    default: return status >= 500 ? "server error" : "refused";
    }
}

// One line on standard error per request: method, target, status, body bytes
// and milliseconds since the request was read. Lines stay whole when workers
// log at once; ASCII control bytes (below 0x20, and DEL) are shown as '?',
// bytes from 0x80 on pass as they are, since UTF-8 needs them.
class Log {
public:
    void request(const httplib::Request &req, const httplib::Response &res) {
        double ms = 0;
        if (started) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - *started).count();
            started.reset();
        }
        const size_t bytes = req.method == "HEAD" ? 0 : res.body.size();
        char tail[96];
        std::snprintf(tail, sizeof tail, " %d %zu bytes %.1f ms\n", res.status, bytes, ms);
        std::string line = printable(req.method) + " " + printable(req.target) + tail;
        std::lock_guard<std::mutex> lock(mu_);
        std::fputs(line.c_str(), stderr);
    }

    // When the worker began on its current request; a request refused while
    // it was read has none.
    static thread_local std::optional<Clock::time_point> started;

private:
    static std::string printable(const std::string &s) {
        if (s.empty()) return "-";
        std::string out = s;
        for (char &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return out;
    }

    std::mutex mu_;
};

thread_local std::optional<Clock::time_point> Log::started;

// httplib 0.11 lets a worker wait out its keep-alive time (5 s) on an idle
// connection, and its read time-out on a slow client, before it sees that the
// server stopped; and it offers no hook on the sockets it accepts. So that a
// stop takes milliseconds, the connections on the server's port are found
// among the process's descriptors, and each one not inside a request has its
// reading side shut: its worker wakes at once and ends. A connection inside a
// request is left alone until it has been answered, since httplib drops the
// answer on a socket shut for reading, as if the client had gone.
class Connections {
public:
    void begin(const httplib::Request &req) {
        std::lock_guard<std::mutex> lock(mu_);
        busy_.emplace(req.remote_addr, req.remote_port);
    }
    void end(const httplib::Request &req) {
        std::lock_guard<std::mutex> lock(mu_);
        busy_.erase({req.remote_addr, req.remote_port});
    }

    void close_idle(int port) {
        DIR *dir = opendir("/proc/self/fd");
        if (!dir) return;
        while (const dirent *entry = readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (fd <= STDERR_FILENO || fd == dirfd(dir)) continue;
            std::optional<Peer> peer = accepted_peer(fd, port);
            std::lock_guard<std::mutex> lock(mu_);
            if (peer && !busy_.count(*peer)) ::shutdown(fd, SHUT_RD);
        }
        closedir(dir);
    }

private:
    using Peer = std::pair<std::string, int>;  // address and port, as httplib names them

    // The peer of fd when it is a connection accepted on the port.
    static std::optional<Peer> accepted_peer(int fd, int port) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening)
            return std::nullopt;
        sockaddr_storage local{}, remote{};
        socklen_t local_len = sizeof local, remote_len = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remote_len) != 0)
            return std::nullopt;
        std::optional<Peer> self = address_of(local);
        if (!self || self->second != port) return std::nullopt;
        return address_of(remote);
    }

    static std::optional<Peer> address_of(const sockaddr_storage &a) {
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            const auto &in = reinterpret_cast<const sockaddr_in &>(a);
            inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            return Peer{text, ntohs(in.sin_port)};
        }
        if (a.ss_family == AF_INET6) {
            const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
            inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            return Peer{text, ntohs(in6.sin6_port)};
        }
        return std::nullopt;
    }

    std::mutex mu_;
    std::set<Peer> busy_;
};

// Everything the server's handlers use, alive while it serves.
struct Service {
    Canned canned;
    uint64_t max_body;
    Log log;
    Connections connections;
};

using BodyHandler =
    std::function<void(const httplib::Request &, const std::string &, httplib::Response &)>;

// A handler of requests that may carry a body: the body read within the
// limit, then `h`.
httplib::Server::HandlerWithContentReader with_body(Service &s, BodyHandler h) {
    return [&s, h](const httplib::Request &req, httplib::Response &res,
                   const httplib::ContentReader &reader) {
        std::string body;
        if (int refused = read_body(req, reader, s.max_body, res, body))
            return plain(res, refused, refusal(refused));
        h(req, body, res);
    };
}

void add_routes(httplib::Server &svr, Service &s) {
    for (const Endpoint &e : endpoints) {
        auto answer = [&s, &e](const httplib::Request &req, const std::string &body,
                               httplib::Response &res) { s.canned.answer(e, req, body, res); };
        if (e.method == Method::get)
            svr.Get(e.path, [answer](const httplib::Request &req, httplib::Response &res) {
                answer(req, "", res);
            });
        else
            svr.Post(e.path, with_body(s, answer));
    }
    // Whatever else is asked: 404, or 405 for an endpoint's other method.
    auto refuse = [](const httplib::Request &req, const std::string &, httplib::Response &res) {
        not_here(req, res);
    };
    svr.Get(".*", not_here);
    svr.Post(".*", with_body(s, refuse));
    svr.Put(".*", with_body(s, refuse));
    svr.Patch(".*", with_body(s, refuse));
    svr.Delete(".*", with_body(s, refuse));
    svr.Options(".*", not_here);
}

void configure(httplib::Server &svr, Service &s) {
    svr.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    svr.set_keep_alive_max_count(requests_per_connection);
    // A limit past what size_t holds (on 32-bit targets) is no limit to the server.
    svr.set_payload_max_length(static_cast<size_t>(std::min<uint64_t>(s.max_body, SIZE_MAX)));
    // A request read whole is inside the server until its answer is logged.
    svr.set_pre_routing_handler([&s](const httplib::Request &req, httplib::Response &) {
        Log::started = Clock::now();
        s.connections.begin(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_logger([&s](const httplib::Request &req, const httplib::Response &res) {
        s.connections.end(req);
        s.log.request(req, res);
    });
    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            plain(res, res.status, refusal(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    add_routes(svr, s);
}

std::string base_url(const ServeOptions &o, int port) {
    const bool v6 = o.address.find(':') != std::string::npos;
    return std::string(o.cert.empty() ? "http" : "https") + "://" +
           (v6 ? "[" + o.address + "]" : o.address) + ":" + std::to_string(port);
}

// SIGINT and SIGTERM blocked in this thread, before any other starts, so that
// every thread inherits the mask and only sigtimedwait() takes them. They stay
// blocked: a second signal during the stop must not end the process early.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

bool stop_signal_within(const sigset_t &set, milliseconds wait) {
    timespec t{0, static_cast<long>(wait.count()) * 1000000L};
    return sigtimedwait(&set, nullptr, &t) > 0;
}

}  // namespace

int serve(const ServeOptions &o, const dravik_io &canned) {
    const sigset_t stops = block_stop_signals();
    // A client that goes away while it is answered is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> svr;
    if (o.cert.empty())
        svr = std::make_unique<httplib::Server>();
    else
        svr = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    if (!svr->is_valid()) {
        std::fprintf(stderr, "dvmovie: serve: cannot use the certificate %s with the key %s\n",
                     o.cert.c_str(), o.key.c_str());
        return exit_usage;
    }
    // httplib's default would add SO_REUSEPORT, with which a second server on
    // a port in use starts as well and takes half of its connections. Without
    // Nagle's delay, an answer written in pieces is not held back until the
    // client acknowledges the first (the connections inherit it).
    socket_t listening = INVALID_SOCKET;
    svr->set_socket_options([&listening](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        listening = sock;
    });
    int port = o.port == 0 ? svr->bind_to_any_port(o.address)
                           : (svr->bind_to_port(o.address, o.port) ? o.port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "dvmovie: serve: cannot listen on %s port %d\n", o.address.c_str(),
                     o.port);
        return exit_client;
    }
    // httplib listens with a backlog of 5: many clients connecting at once
    // would have their connections dropped and retried a second later.
    ::listen(listening, SOMAXCONN);
    const std::string base = base_url(o, port);
    Service service{Canned(canned, base), o.max_body, {}, {}};
    configure(*svr, service);

    std::printf("%s\n", base.c_str());
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "dvmovie: cannot write the output\n");
        return exit_client;
    }

    std::atomic<bool> ended{false}, stopped{false};
    std::thread stopper([&] {
        while (!ended && !stop_signal_within(stops, milliseconds(100))) {
        }
        if (ended) return;
        stopped = true;
        // stop() does nothing before listen_after_bind() has begun.
        while (!svr->is_running() && !ended) std::this_thread::sleep_for(milliseconds(5));
        svr->stop();
        while (!ended) {
            service.connections.close_idle(port);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    svr->listen_after_bind();
    ended = true;
    stopper.join();
    if (stopped) return exit_ok;
    std::fprintf(stderr, "dvmovie: serve: the server stopped accepting connections\n");
    return exit_client;
}

}  // namespace dvcli
