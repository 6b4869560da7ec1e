// dvmovie serve: the service's endpoints over HTTP or HTTPS, each request
// handed to the library's canned backend (dvmovie_cli_serve_api.cpp), read by
// a strict HTTP/1.1 reader of its own (dvmovie_cli_serve_http.cpp).
//
// One thread serves every connection from an epoll loop, so that a connection
// holds a socket and a few buffers and never a thread: clients that are slow,
// idle or never read cost no one else any time. Every stage has a bound: the
// TLS handshake and a request's headers must be in within the time-out from
// the moment the connection was accepted or its last answer was delivered, a
// body within as long again, each write must make progress within it; the
// number of connections is bounded (when full, idle ones are closed first),
// and so are the bytes held in bodies and answers across all of them. An
// answer is logged once the peer's TCP stack has acknowledged its last byte,
// or when the connection ends without that, with what did get through.
//
// Faults can be injected for trying a client: --latency holds each answer for
// a while once it is ready (a timer of the loop, so other connections go on),
// --fail-rate answers a share of the requests with 503 instead of asking the
// backend, --down closes every connection as soon as it is accepted.
#include "dvmovie_cli.h"
#include "dvmovie_cli_serve_api.h"
#include "dvmovie_cli_serve_http.h"
#include "dvmovie_cli_serve_log.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace dvcli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// epoll tags: connections are numbered from first_connection on.
constexpr uint64_t tag_listen = 0, tag_backend = 1, tag_signal = 2, first_connection = 16;

constexpr size_t read_step = 16 * 1024;
// Bytes of a connection read but not yet parsed (pipelined requests): reading
// pauses beyond it.
constexpr size_t in_at_most = 64 * 1024;
constexpr size_t out_kept_at_most = 64 * 1024;  // capacity kept between answers
// Bodies and answers held across all connections; an answer past it is 503.
constexpr size_t held_at_most = size_t{256} * 1024 * 1024;
// What a connection being closed may still send, read and dropped so that the
// client gets its answer rather than a reset.
constexpr size_t discard_at_most = 16 * 1024 * 1024;
constexpr unsigned requests_per_connection = 100;
constexpr milliseconds backend_at_most{60000};
constexpr milliseconds linger_at_most{2000};
constexpr milliseconds stop_grace{500};  // for answers under way when told to stop
constexpr milliseconds tick{20};

const char *reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

// held: the answer is ready and waits out --latency.
enum class Phase { handshake, head, body, backend, held, writing, closing };

// An answer on its way, logged once delivered: its place in the bytes of the
// connection as sent (TLS records included).
struct Sent {
    std::string method, target;
    std::string injected;  // the faults that shaped it, for the log; "" for none
    int status = 0;
    uint64_t net_start = 0, net_end = 0;
    size_t head_len = 0, body_len = 0;
    Clock::time_point read_at;
};

struct Connection {
    Connection(uint64_t id_, int fd_, const http::Limits &limits) : id(id_), fd(fd_), reader(limits) {}
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    uint64_t id;
    int fd;
    SSL *ssl = nullptr;
    bool handshaken = false;
    Phase phase = Phase::head;
    Clock::time_point phase_start, progress;
    std::string in;
    http::Reader reader;
    std::string out;
    size_t out_off = 0;
    uint64_t queued = 0, sent = 0, acked = 0;  // bytes as on the wire
    std::vector<Sent> sending;  // in order; no memory of its own while empty
    bool peer_eof = false, close_after = false, write_shut = false, continued = false;
    bool dead = false;
    unsigned requests = 0;
    uint64_t request_no = 0;
    size_t body_held = 0;  // of this connection's body, counted in the total held
    size_t discarded = 0;
    uint32_t events = 0;
    // The request being answered, for the log.
    std::string method, target, injected;
    Clock::time_point read_at;
    // Phase::held: the answer, and when it goes out.
    api::Answer held_answer;
    Clock::time_point release_at;
};

struct Config {
    http::Limits limits;
    api::Settings settings;
    size_t max_connections = 4096;
    milliseconds timeout{10000};
    milliseconds linger{2000};
    milliseconds latency{0};
    uint32_t fail_ppm = 0;  // of a million requests
    bool down = false;
};

class Server {
public:
    Server(Config &config, SSL_CTX *tls, int listening, int signals, api::Backend &backend)
        : config_(config), tls_(tls), listening_(listening), signals_(signals), backend_(backend) {}
    ~Server() {
        conns_.clear();
        if (epoll_ >= 0) ::close(epoll_);
        if (spare_ >= 0) ::close(spare_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // False with the reason when the loop could not be set up.
    bool open(std::string &why);
    // Serves until told to stop; false with the reason when it could not go on.
    bool run(std::string &why);

private:
    void on_listening();
    void accept_one(int fd);
    bool evict_one();
    void on_signal();
    void on_backend();
    void on_connection(Connection &c, uint32_t events);
    void receive(Connection &c);
    void drive(Connection &c);
    void pull_plaintext(Connection &c);
    void drain_tls(Connection &c);
    void flush(Connection &c);
    bool read_request(Connection &c);
    void refuse(Connection &c, int status, const std::string &text);
    void answer(Connection &c, api::Answer a);
    bool fails_now();
    void release_held();
    int wait_ms() const;
    void queue_answer(Connection &c, api::Answer answer);
    void add_out(Connection &c, const std::string &bytes);
    void start_closing(Connection &c);
    void check_delivery(Connection &c);
    void log_sent(const Sent &s, bool tls, uint64_t acked, const char *why);
    void finish(Connection &c, const char *why);
    void watch(Connection &c);
    void sweep();
    void reap();
    void begin_stop();
    bool idle(const Connection &c) const;
    bool wants_read(const Connection &c) const;
    void release_body(Connection &c);
    void out_of_memory();
    void say_out_of_memory(bool now);

    Config &config_;
    SSL_CTX *tls_;
    int listening_, signals_;
    api::Backend &backend_;
    int epoll_ = -1, spare_ = -1;
    uint64_t next_id_ = first_connection;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
    size_t live_ = 0;
    size_t held_ = 0;
    std::vector<uint64_t> dead_;
    // Requests whose connection closed while the backend answered them.
    std::map<std::pair<uint64_t, uint64_t>, Sent> orphans_;
    bool stopping_ = false;
    Clock::time_point now_ = Clock::now(), stop_by_, accept_paused_until_, trimmed_;
    bool accept_paused_ = false;
    size_t closed_since_trim_ = 0, out_of_memory_ = 0;
    Clock::time_point said_out_of_memory_;
    // Answers held for --latency, by the time they go out.
    std::set<std::pair<Clock::time_point, uint64_t>> held_answers_;
    uint64_t requests_read_ = 0;  // for --fail-rate
};

bool Server::open(std::string &why) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epoll_ < 0) {
        why = std::strerror(errno);
        return false;
    }
    const std::pair<int, uint64_t> watched[] = {
        {listening_, tag_listen}, {backend_.wake_fd(), tag_backend}, {signals_, tag_signal}};
    for (const auto &w : watched) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = w.second;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, w.first, &ev) != 0) {
            why = std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool Server::run(std::string &why) {
    epoll_event events[256];
    Clock::time_point last_sweep = Clock::now();
    for (;;) {
        now_ = Clock::now();
        if (stopping_ && live_ == 0) break;
        if (stopping_ && now_ >= stop_by_) {
            for (auto &entry : conns_) finish(*entry.second, "the server stopped");
            reap();
            break;
        }
        if (accept_paused_ && now_ >= accept_paused_until_ && !stopping_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = tag_listen;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, listening_, &ev);
            accept_paused_ = false;
        }
        const int n = epoll_wait(epoll_, events, 256, wait_ms());
        if (n < 0 && errno != EINTR) {
            why = std::strerror(errno);
            return false;
        }
        now_ = Clock::now();
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            try {
                if (tag == tag_listen) {
                    on_listening();
                } else if (tag == tag_backend) {
                    on_backend();
                } else if (tag == tag_signal) {
                    on_signal();
                } else {
                    auto it = conns_.find(tag);
                    if (it != conns_.end() && !it->second->dead)
                        on_connection(*it->second, events[i].events);
                }
            } catch (const std::bad_alloc &) {
                // Out of memory for this connection: it is closed, the rest
                // are served on.
                auto it = conns_.find(tag);
                if (it != conns_.end()) finish(*it->second, "out of memory");
                out_of_memory();
            }
            reap();
        }
        if (!held_answers_.empty()) {
            release_held();
            reap();
        }
        if (now_ - last_sweep >= tick) {
            last_sweep = now_;
            sweep();
            reap();
        }
    }
    for (const auto &orphan : orphans_)
        log_sent(orphan.second, false, 0, "the server stopped first");
    orphans_.clear();
    say_out_of_memory(true);
    return true;
}

// ---- accepting ------------------------------------------------------------------

void Server::on_listening() {
    for (int k = 0; k < 64 && !stopping_; ++k) {
        const int fd = accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accept_one(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
            // No descriptor for it: an idle connection makes room, or the
            // waiting one is taken with the spare descriptor and closed.
            if (evict_one()) {
                reap();
                continue;
            }
            if (spare_ >= 0) {
                ::close(spare_);
                const int refused = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) ::close(refused);
                spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Accepting again in a moment; the backlog keeps the rest.
            epoll_event ev{};
            ev.data.u64 = tag_listen;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, listening_, &ev);
            accept_paused_ = true;
            accept_paused_until_ = now_ + milliseconds(100);
        }
        return;
    }
}

void Server::accept_one(int fd) {
    if (config_.down) {
        // Nothing read, nothing answered: the client sees the connection end
        // (logged first, so that a client that saw it finds it logged).
        serve_log::line("- - closed at once without an answer, injected: --down");
        ::close(fd);
        return;
    }
    if (live_ >= config_.max_connections && !evict_one()) {
        // Full of connections that are all busy: the newcomer is told so.
        static const std::string busy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\ntoo many connections";
        if (!tls_) ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    std::unique_ptr<Connection> c;
    try {
        c = std::make_unique<Connection>(next_id_, fd, config_.limits);
    } catch (const std::bad_alloc &) {
        ::close(fd);
        return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c->phase_start = c->progress = now_;
    if (tls_) {
        c->ssl = SSL_new(tls_);
        BIO *rbio = BIO_new(BIO_s_mem()), *wbio = BIO_new(BIO_s_mem());
        if (!c->ssl || !rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            return;  // the connection's destructor closes it
        }
        // An empty input is "not yet", never the end: the end is the socket's.
        BIO_set_mem_eof_return(rbio, -1);
        SSL_set_bio(c->ssl, rbio, wbio);
        SSL_set_accept_state(c->ssl);
        c->phase = Phase::handshake;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    c->events = EPOLLIN;
    const uint64_t id = next_id_++;
    conns_.emplace(id, std::move(c));
    ++live_;
}

// An idle connection (none of a request read, nothing unsent) or one being
// closed; else the one whose headers have been coming in the longest.
bool Server::idle(const Connection &c) const {
    if (c.phase == Phase::closing) return true;
    return c.phase == Phase::head && !c.reader.started() && c.sending.empty() && c.out.empty();
}

bool Server::evict_one() {
    Connection *idlest = nullptr, *slowest = nullptr;
    for (auto &entry : conns_) {
        Connection &c = *entry.second;
        if (c.dead) continue;
        if (idle(c)) {
            if (!idlest || c.phase_start < idlest->phase_start) idlest = &c;
        } else if (c.phase == Phase::handshake || c.phase == Phase::head) {
            if (!slowest || c.phase_start < slowest->phase_start) slowest = &c;
        }
    }
    Connection *victim = idlest ? idlest : slowest;
    if (!victim) return false;
    finish(*victim, "too many connections");
    return true;
}

// ---- stopping -------------------------------------------------------------------

void Server::on_signal() {
    signalfd_siginfo info;
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    if (!stopping_) begin_stop();
}

// Answers under way are finished; connections waiting for or inside a
// request are closed; new ones are no longer taken.
void Server::begin_stop() {
    stopping_ = true;
    stop_by_ = now_ + std::min<milliseconds>(stop_grace, config_.timeout);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, listening_, nullptr);
    ::close(listening_);
    listening_ = -1;
    for (auto &entry : conns_) {
        Connection &c = *entry.second;
        if (c.dead) continue;
        switch (c.phase) {
        case Phase::handshake:
        case Phase::body: finish(c, nullptr); break;
        case Phase::head:
            if (c.sending.empty())
                finish(c, nullptr);
            else
                start_closing(c);
            break;
        case Phase::backend:
        case Phase::held:  // sent at once by release_held()
        case Phase::writing: c.close_after = true; break;
        case Phase::closing: break;
        }
    }
    reap();
}

// ---- the canned backend's answers -----------------------------------------------

void Server::on_backend() {
    for (api::Done &done : backend_.take()) {
        auto it = conns_.find(done.ticket.connection);
        Connection *c = it == conns_.end() ? nullptr : it->second.get();
        if (!c || c->dead || c->phase != Phase::backend || c->request_no != done.ticket.request) {
            auto orphan = orphans_.find({done.ticket.connection, done.ticket.request});
            if (orphan != orphans_.end()) {
                Sent s = orphan->second;
                s.status = done.answer.status;
                s.body_len = done.answer.body.size();
                s.net_end = s.net_start + 1;  // nothing of it went out
                log_sent(s, false, 0, "the connection closed first");
                orphans_.erase(orphan);
            }
            continue;
        }
        release_body(*c);
        answer(*c, std::move(done.answer));
        drive(*c);
    }
}

// ---- a connection -----------------------------------------------------------------

bool Server::wants_read(const Connection &c) const {
    if (c.dead || c.peer_eof) return false;
    return c.phase == Phase::closing || c.in.size() < in_at_most;
}

void Server::on_connection(Connection &c, uint32_t events) {
    if (events & EPOLLERR) {
        receive(c);  // what came before the error is still read
        if (!c.dead) finish(c, "the client went away");
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP)) receive(c);
    if (c.dead) return;
    if (events & EPOLLHUP) {
        // Both directions are shut: nothing more can be sent.
        finish(c, c.phase == Phase::closing && c.write_shut ? nullptr : "the client went away");
        return;
    }
    drive(c);
}

void Server::receive(Connection &c) {
    char buf[read_step];
    for (int round = 0; round < 4 && wants_read(c); ++round) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (c.phase == Phase::closing) {
                c.discarded += static_cast<size_t>(n);
                if (c.discarded > discard_at_most) return finish(c, "the client kept sending");
            } else if (c.ssl) {
                if (BIO_write(SSL_get_rbio(c.ssl), buf, static_cast<int>(n)) != n)
                    throw std::bad_alloc();
            } else {
                c.in.append(buf, static_cast<size_t>(n));
            }
            if (static_cast<size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n == 0) {
            c.peer_eof = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return finish(c, "the client went away");
    }
    if (!c.dead) drive(c);
}

// Everything that can be done now, in order: decrypt, send, read requests one
// after another (pipelined ones too), each answered before the next is read.
// Each round moves the connection on (an answer queued or written, a phase
// left), so the loop ends; at most 100 requests a connection bound it.
void Server::drive(Connection &c) {
    while (!c.dead) {
        if (c.ssl) {
            pull_plaintext(c);
            if (c.dead) return;
        }
        flush(c);
        if (c.dead) return;
        const bool unsent = c.out_off < c.out.size();
        if (!c.sending.empty()) check_delivery(c);
        if (c.phase == Phase::writing) {
            if (unsent) break;
            // Written whole: the next request, or the end.
            if (c.close_after) {
                start_closing(c);
                continue;
            }
            c.phase = Phase::head;
            c.phase_start = now_;
            c.reader.reset();
            c.continued = false;
            continue;
        }
        if (c.phase == Phase::head || c.phase == Phase::body) {
            if (read_request(c)) continue;
            break;
        }
        if (c.phase == Phase::closing) {
            if (!unsent && !c.write_shut) {
                ::shutdown(c.fd, SHUT_WR);
                c.write_shut = true;
            }
            if (c.write_shut && (c.peer_eof || stopping_) && c.sending.empty()) finish(c, nullptr);
        }
        break;
    }
    if (!c.dead) watch(c);
}

void Server::pull_plaintext(Connection &c) {
    if (c.phase == Phase::closing) return;
    if (!c.handshaken) {
        ERR_clear_error();
        const int r = SSL_do_handshake(c.ssl);
        drain_tls(c);
        if (r != 1) {
            const int e = SSL_get_error(c.ssl, r);
            // A handshake that cannot complete is closed without a word.
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || c.peer_eof) {
                flush(c);
                if (!c.dead) finish(c, nullptr);
            }
            return;
        }
        c.handshaken = true;
        c.phase = Phase::head;  // its time limit still runs from the accept
    }
    char buf[read_step];
    while (c.in.size() < in_at_most) {
        ERR_clear_error();
        const int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        const int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_ZERO_RETURN) {
            c.peer_eof = true;  // close_notify: the client sends no more
            break;
        }
        drain_tls(c);  // an alert, if there is one to send
        flush(c);
        if (!c.dead) finish(c, "TLS error");
        return;
    }
    drain_tls(c);
}

void Server::drain_tls(Connection &c) {
    BIO *wbio = SSL_get_wbio(c.ssl);
    for (size_t pending = BIO_ctrl_pending(wbio); pending > 0; pending = BIO_ctrl_pending(wbio)) {
        const size_t old = c.out.size();
        c.out.resize(old + pending);
        const int n = BIO_read(wbio, &c.out[old], static_cast<int>(pending));
        c.out.resize(old + static_cast<size_t>(std::max(n, 0)));
        if (n <= 0) break;
        c.queued += static_cast<uint64_t>(n);
        held_ += static_cast<size_t>(n);
    }
}

void Server::add_out(Connection &c, const std::string &bytes) {
    if (bytes.empty()) return;
    if (c.ssl) {
        ERR_clear_error();
        if (SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0)
            return finish(c, "TLS error");
        drain_tls(c);
        return;
    }
    c.out += bytes;
    c.queued += bytes.size();
    held_ += bytes.size();
}

void Server::flush(Connection &c) {
    while (c.out_off < c.out.size()) {
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_off += static_cast<size_t>(n);
            c.sent += static_cast<uint64_t>(n);
            held_ -= static_cast<size_t>(n);
            c.progress = now_;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return finish(c, "the client went away");
    }
    if (c.out_off > 0) {
        c.out.clear();
        c.out_off = 0;
        if (c.out.capacity() > out_kept_at_most) std::string().swap(c.out);
    }
}

void Server::release_body(Connection &c) {
    held_ -= c.body_held;
    c.body_held = 0;
}

// One step of reading a request; true when it led to an answer to send.
bool Server::read_request(Connection &c) {
    const bool at_eof =
        c.peer_eof && (!c.ssl || (BIO_ctrl_pending(SSL_get_rbio(c.ssl)) == 0 && SSL_pending(c.ssl) == 0));
    const http::Step step = c.reader.read(c.in, at_eof);
    const size_t body = c.reader.body().size();
    held_ += body - c.body_held;
    c.body_held = body;
    if (c.phase == Phase::head && c.reader.head_done()) {
        c.phase = Phase::body;
        c.phase_start = now_;
    }
    if (step == http::Step::refused) {
        refuse(c, c.reader.refusal().status, c.reader.refusal().text);
        return true;
    }
    if (held_ > held_at_most) {
        refuse(c, 503, "busy: too much held in requests and answers");
        return true;
    }
    if (step == http::Step::more) {
        if (c.reader.wants_continue() && !c.continued) {
            c.continued = true;
            add_out(c, "HTTP/1.1 100 Continue\r\n\r\n");
            return !c.dead;
        }
        if (at_eof && !c.reader.started()) {
            // The client is done and so is every answer: the end.
            start_closing(c);
            return !c.dead;
        }
        return false;
    }
    // A whole request.
    const http::Head &head = c.reader.head();
    c.read_at = now_;
    ++c.requests;
    ++c.request_no;
    c.method = head.method;
    c.target = head.target;
    c.injected.clear();
    if (fails_now()) {
        release_body(c);
        c.injected = "503 by --fail-rate";
        api::Answer failed = api::refusal(503, "injected failure (--fail-rate)");
        failed.retry_after = "1";
        answer(c, std::move(failed));
        return !c.dead && c.phase != Phase::held;
    }
    api::Routed r = api::route(head.method, head.target, std::move(c.reader.body()), config_.settings);
    if (r.answered) {
        release_body(c);
        answer(c, std::move(r.answer));
        return !c.dead && c.phase != Phase::held;
    }
    backend_.submit({c.id, c.request_no}, std::move(r.job));
    c.phase = Phase::backend;
    c.phase_start = now_;
    return false;
}

// A request refused by the reader or a time limit: answered, and the
// connection closed, since what follows it cannot be read as a request.
void Server::refuse(Connection &c, int status, const std::string &text) {
    release_body(c);
    c.read_at = now_;
    const http::Head &head = c.reader.head();
    c.method = !c.reader.method_seen().empty() ? c.reader.method_seen() : head.method;
    c.target = c.reader.head_done() ? head.target : c.reader.target_seen();
    c.injected.clear();
    c.close_after = true;
    c.in.clear();
    queue_answer(c, api::refusal(status, text));
}

// The k-th request read (from 1) fails when floor(k * P) passes a whole
// number, P the share asked for: the failures are spread evenly, the same on
// every run.
bool Server::fails_now() {
    const uint64_t k = ++requests_read_;
    const uint64_t p = config_.fail_ppm;
    return p > 0 && k * p / 1000000 > (k - 1) * p / 1000000;
}

// The answer to a request read whole: queued now, or held for --latency.
// An answer that cannot be held (the bytes held at their bound, or no memory
// for its place in the timer) goes out at once.
void Server::answer(Connection &c, api::Answer a) {
    if (config_.latency.count() > 0 && !stopping_ && held_ + a.body.size() <= held_at_most) {
        const Clock::time_point at = now_ + config_.latency;
        bool held = true;
        try {
            held_answers_.emplace(at, c.id);
        } catch (const std::bad_alloc &) {
            held = false;
        }
        if (held) {
            c.release_at = at;
            held_ += a.body.size();
            c.held_answer = std::move(a);
            c.phase = Phase::held;
            c.injected += (c.injected.empty() ? "held " : ", held ") +
                          std::to_string(config_.latency.count()) + " ms by --latency";
            return;
        }
    }
    queue_answer(c, std::move(a));
}

// The held answers whose time has come, or all of them once stopping.
void Server::release_held() {
    while (!held_answers_.empty()) {
        const auto first = held_answers_.begin();
        if (first->first > now_ && !stopping_) break;
        const uint64_t id = first->second;
        held_answers_.erase(first);
        auto it = conns_.find(id);
        if (it == conns_.end() || it->second->dead || it->second->phase != Phase::held) continue;
        Connection &c = *it->second;
        try {
            held_ -= c.held_answer.body.size();
            api::Answer a = std::move(c.held_answer);
            c.held_answer = api::Answer{};
            queue_answer(c, std::move(a));
            drive(c);
        } catch (const std::bad_alloc &) {
            finish(c, "out of memory");
            out_of_memory();
        }
    }
}

// The loop's wait: a tick, or less when a held answer is due sooner.
int Server::wait_ms() const {
    milliseconds wait = tick;
    if (!held_answers_.empty()) {
        const milliseconds left = std::chrono::ceil<milliseconds>(held_answers_.begin()->first - now_);
        wait = std::max(milliseconds(0), std::min(wait, left));
    }
    return static_cast<int>(wait.count());
}

void Server::queue_answer(Connection &c, api::Answer a) {
    const http::Head &head = c.reader.head();
    if (c.requests >= requests_per_connection || !head.keep_alive || stopping_)
        c.close_after = true;
    if (held_ + a.body.size() > held_at_most) {
        a = api::refusal(503, "busy: too much held in requests and answers");
        c.close_after = true;
    }
    std::string h = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
    if (!a.type.empty()) h += "Content-Type: " + a.type + "\r\n";
    if (!a.allow.empty()) h += "Allow: " + a.allow + "\r\n";
    if (!a.retry_after.empty()) h += "Retry-After: " + a.retry_after + "\r\n";
    h += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (c.close_after)
        h += "Connection: close\r\n";
    else if (!head.http11)
        h += "Connection: keep-alive\r\n";
    h += "\r\n";
    Sent s;
    s.method = c.method;
    s.target = c.target;
    s.injected = c.injected;
    s.status = a.status;
    s.net_start = c.queued;
    s.head_len = h.size();
    s.body_len = a.body.size();
    s.read_at = c.read_at;
    add_out(c, h);
    if (c.dead) return;
    add_out(c, a.body);
    if (c.dead) return;
    s.net_end = c.queued;
    c.sending.push_back(std::move(s));
    c.phase = Phase::writing;
    c.progress = now_;
}

void Server::start_closing(Connection &c) {
    c.phase = Phase::closing;
    c.phase_start = now_;
    c.in.clear();
    if (c.ssl && c.handshaken) {
        ERR_clear_error();
        SSL_shutdown(c.ssl);  // close_notify
        drain_tls(c);
    }
}

// ---- delivery and the log -----------------------------------------------------------

void Server::check_delivery(Connection &c) {
    if (c.sending.empty() || c.fd < 0) return;
    int unacked = 0;
    if (ioctl(c.fd, SIOCOUTQ, &unacked) != 0) return;
    // After shutdown(SHUT_WR) the FIN takes one place in the queue.
    if (c.write_shut && unacked > 0) --unacked;
    const uint64_t acked = c.sent - std::min<uint64_t>(c.sent, static_cast<uint64_t>(unacked));
    if (acked > c.acked) {
        c.acked = acked;
        c.progress = now_;
    }
    while (!c.sending.empty() && c.sending.front().net_end <= c.acked) {
        log_sent(c.sending.front(), c.ssl != nullptr, c.acked, nullptr);
        c.sending.erase(c.sending.begin());
    }
    // The idle time of a kept connection starts once its answers are delivered.
    if (c.sending.empty() && c.phase == Phase::head && !c.reader.started()) c.phase_start = now_;
}

void Server::log_sent(const Sent &s, bool tls, uint64_t acked, const char *why) {
    const uint64_t net_len = s.net_end - s.net_start;
    const uint64_t got = acked > s.net_start ? std::min(acked - s.net_start, net_len) : 0;
    const size_t plain_len = s.head_len + s.body_len;
    // Through TLS, the share of the records delivered stands for the share
    // of the answer.
    const uint64_t plain = !tls || net_len == 0 ? got : got * plain_len / net_len;
    const size_t body =
        static_cast<size_t>(std::min<uint64_t>(plain > s.head_len ? plain - s.head_len : 0, s.body_len));
    const double ms = std::chrono::duration<double, std::milli>(now_ - s.read_at).count();
    char tail[160];
    if (got >= net_len && !why)
        std::snprintf(tail, sizeof tail, " %d %zu bytes %.1f ms", s.status, s.body_len, ms);
    else
        std::snprintf(tail, sizeof tail, " %d %zu of %zu bytes %.1f ms, not delivered: %s",
                      s.status, body, s.body_len, ms, why ? why : "the connection closed");
    std::string target = serve_log::printable(s.target);
    std::string injected = s.injected.empty() ? "" : ", injected: " + s.injected;
    serve_log::line(serve_log::printable(s.method) + " " + target + tail + injected);
}

void Server::finish(Connection &c, const char *why) {
    if (c.dead) return;
    check_delivery(c);
    for (const Sent &s : c.sending)
        log_sent(s, c.ssl != nullptr, c.acked, why ? why : "the connection closed");
    c.sending.clear();
    if (c.phase == Phase::backend) {
        Sent s;
        s.method = c.method;
        s.target = c.target;
        s.read_at = c.read_at;
        orphans_[{c.id, c.request_no}] = s;
    }
    if (c.phase == Phase::held) {
        // Logged as an answer none of which went out.
        held_answers_.erase({c.release_at, c.id});
        held_ -= c.held_answer.body.size();
        Sent s;
        s.method = c.method;
        s.target = c.target;
        s.injected = c.injected;
        s.status = c.held_answer.status;
        s.body_len = c.held_answer.body.size();
        s.read_at = c.read_at;
        s.net_end = s.net_start + 1;
        log_sent(s, false, 0, why ? why : "the connection closed first");
    }
    held_ -= c.out.size() - c.out_off;
    release_body(c);
    if (c.ssl) {
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    ::close(c.fd);  // leaves the epoll set with it
    c.fd = -1;
    c.dead = true;
    --live_;
    ++closed_since_trim_;
    dead_.push_back(c.id);
}

void Server::watch(Connection &c) {
    uint32_t want = 0;
    if (wants_read(c)) want |= EPOLLIN;
    if (c.out_off < c.out.size()) want |= EPOLLOUT;
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.events = want;
}

void Server::reap() {
    for (uint64_t id : dead_) conns_.erase(id);
    dead_.clear();
}

// Time limits, and delivery of what was sent without a word back.
void Server::sweep() {
    // Many connections gone: the heap they left goes back to the system, so
    // that a burst of clients does not keep the server large.
    if (closed_since_trim_ >= 256 && now_ - trimmed_ > std::chrono::seconds(1)) {
        malloc_trim(0);
        closed_since_trim_ = 0;
        trimmed_ = now_;
    }
    say_out_of_memory(false);
    const milliseconds t = config_.timeout;
    for (auto &entry : conns_) {
        Connection &c = *entry.second;
        if (c.dead) continue;
        try {
            if (!c.sending.empty()) check_delivery(c);
            const auto since = now_ - c.phase_start;
            switch (c.phase) {
            case Phase::handshake:
                if (since > t) finish(c, nullptr);
                break;
            case Phase::head:
                if (!c.sending.empty() && now_ - c.progress > t) {
                    finish(c, "write time-out");
                } else if (c.sending.empty() && since > t) {
                    if (c.reader.started()) {
                        refuse(c, 408, "request headers not received in time");
                        drive(c);
                    } else {
                        finish(c, nullptr);
                    }
                }
                break;
            case Phase::body:
                if (since > t) {
                    refuse(c, 408, "request body not received in time");
                    drive(c);
                }
                break;
            case Phase::backend:
                if (since > backend_at_most) {
                    refuse(c, 503, "the canned backend did not answer in time");
                    drive(c);
                }
                break;
            case Phase::held: break;  // until release_held()
            case Phase::writing:
                if (now_ - c.progress > t) finish(c, "write time-out");
                break;
            case Phase::closing:
                if (since > config_.linger)
                    finish(c, nullptr);
                else
                    drive(c);
                break;
            }
        } catch (const std::bad_alloc &) {
            finish(c, "out of memory");
            out_of_memory();
        }
    }
}

// Said at most once a second, with how many connections it cost.
void Server::out_of_memory() {
    ++out_of_memory_;
    say_out_of_memory(false);
}

void Server::say_out_of_memory(bool now) {
    if (out_of_memory_ == 0 || (!now && now_ - said_out_of_memory_ < std::chrono::seconds(1)))
        return;
    char text[128];
    std::snprintf(text, sizeof text, "dvmovie: serve: out of memory: %zu connection%s closed",
                  out_of_memory_, out_of_memory_ == 1 ? "" : "s");
    serve_log::line(text);
    out_of_memory_ = 0;
    said_out_of_memory_ = now_;
}

// ---- setting up -------------------------------------------------------------------

std::string base_url(const ServeOptions &o, int port) {
    const bool v6 = o.address.find(':') != std::string::npos;
    return std::string(o.cert.empty() ? "http" : "https") + "://" +
           (v6 ? "[" + o.address + "]" : o.address) + ":" + std::to_string(port);
}

// The socket listening on the address, or -1 with errno set.
int listen_on(const ServeOptions &o, std::string &numeric, int &port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(o.address.c_str(), std::to_string(o.port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Without SO_REUSEPORT: a second server on a port in use must fail.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&bound), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        ::close(fd);
        return -1;
    }
    numeric = host;
    port = std::atoi(serv);
    return fd;
}

// As many connections as the open-file limit allows, raised as far as it may be.
size_t connections_allowed(size_t wanted) {
    constexpr rlim_t spare = 64;  // the log, the listener, the loop's own
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    const rlim_t need = static_cast<rlim_t>(wanted) + spare;
    if (files.rlim_cur < need) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? need : std::min(need, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur >= need) return wanted;
    return files.rlim_cur > spare * 2 ? static_cast<size_t>(files.rlim_cur - spare) : 16;
}

struct TlsContext {
    SSL_CTX *ctx = nullptr;
    ~TlsContext() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

bool make_tls(const ServeOptions &o, TlsContext &tls) {
    tls.ctx = SSL_CTX_new(TLS_server_method());
    if (!tls.ctx) return false;
    SSL_CTX_set_min_proto_version(tls.ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(tls.ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Each connection's buffers go back to the allocator between records.
    SSL_CTX_set_mode(tls.ctx, SSL_MODE_RELEASE_BUFFERS);
    return SSL_CTX_use_certificate_chain_file(tls.ctx, o.cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(tls.ctx, o.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(tls.ctx) == 1;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int fail(const char *what, const std::string &why) {
    std::fprintf(stderr, "dvmovie: serve: %s: %s\n", what, why.c_str());
    return exit_client;
}

int serve_unguarded(const ServeOptions &o, const dravik_io &canned) {
    // SIGINT and SIGTERM blocked before any thread starts, so that every
    // thread inherits the mask and only the loop's signalfd takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A client that goes away while it is answered is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);
    // Large blocks (bodies, answers) are mapped and unmapped whole, so that
    // their memory goes back to the system when they are freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    TlsContext tls;
    if (!o.cert.empty() && !make_tls(o, tls)) {
        std::fprintf(stderr, "dvmovie: serve: cannot use the certificate %s with the key %s\n",
                     o.cert.c_str(), o.key.c_str());
        return exit_usage;
    }

    Config config;
    config.limits.body = o.max_body;
    config.settings.max_ids = o.max_ids;
    config.timeout = milliseconds(o.timeout_ms);
    config.linger = std::min(config.timeout, linger_at_most);
    config.latency = milliseconds(o.latency_ms);
    config.fail_ppm = o.fail_ppm;
    config.down = o.down;
    config.max_connections = connections_allowed(static_cast<size_t>(o.max_connections));
    if (config.max_connections < o.max_connections)
        std::fprintf(stderr,
                     "dvmovie: serve: at most %zu connections at once (the open-file limit)\n",
                     config.max_connections);

    std::string numeric;
    int port = 0;
    Fd listening(listen_on(o, numeric, port));
    if (listening.get() < 0) {
        std::fprintf(stderr, "dvmovie: serve: cannot listen on %s port %d\n", o.address.c_str(),
                     o.port);
        return exit_client;
    }
    const bool v6 = numeric.find(':') != std::string::npos;
    config.settings.backend_base = std::string(o.cert.empty() ? "http" : "https") + "://" +
                                   (v6 ? "[" + numeric + "]" : numeric) + ":" +
                                   std::to_string(port);

    Fd signals(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signals.get() < 0) return fail("cannot watch for signals", std::strerror(errno));

    api::Backend backend(canned, config.settings);
    std::string why;
    if (!backend.start(why)) return fail("cannot start the canned backend's thread", why);
    // Released to the server, which closes it when told to stop.
    Server server(config, tls.ctx, listening.release(), signals.get(), backend);
    if (!server.open(why)) return fail("cannot set up the event loop", why);

    std::printf("%s\n", base_url(o, port).c_str());
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "dvmovie: cannot write the output\n");
        return exit_client;
    }
    if (!server.run(why)) return fail("the server stopped", why);
    backend.stop();
    return exit_ok;
}

}  // namespace

int serve(const ServeOptions &o, const dravik_io &canned) {
    // Running out of memory or threads ends serve with a message, never an
    // abort; under load it costs only the connection it happened on.
    try {
        return serve_unguarded(o, canned);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "dvmovie: serve: out of memory\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dvmovie: serve: %s\n", e.what());
    }
    return exit_client;
}

}  // namespace dvcli
