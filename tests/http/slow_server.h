// A small HTTP/1.1 server on 127.0.0.1 for the many-request table's tests and
// benchmark: a thread for each connection, so that every request it is sent
// at once is read at once, however few cores the machine has; an optional
// wait before each answer, a stand-in for a far server; and a record of when
// each request arrived and was answered, and on which connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dvh {

class SlowServer {
public:
    using clock = std::chrono::steady_clock;

    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int connection = 0;  // 1 for the first connection accepted, and so on
        clock::time_point arrived;   // the whole request read
        clock::time_point answered;  // the answer about to be written

        // The first header of that name (ASCII case ignored), or "".
        std::string header(const std::string &name) const {
            for (const auto &h : headers)
                if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
            return "";
        }
        std::string path() const { return target.substr(0, target.find('?')); }
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    using Handler = std::function<Reply(const Request &)>;

    // Answers every request with the handler's reply, `delay` after it arrived.
    explicit SlowServer(Handler handler, std::chrono::milliseconds delay = {})
        : handler_(std::move(handler)), delay_ms_(static_cast<int>(delay.count())) {}
    ~SlowServer() { stop(); }
    SlowServer(const SlowServer &) = delete;
    SlowServer &operator=(const SlowServer &) = delete;

    bool start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            ::listen(fd_, 128) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }

    void stop() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
        acceptor_.join();
        ::close(fd_);
        fd_ = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto &t : workers_) t.join();
        workers_.clear();
    }

    void set_delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return accepted_.load(); }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.clear();
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const int number = ++accepted_;
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                ::close(c);
                return;
            }
            open_.push_back(c);
            workers_.emplace_back([this, c, number] { serve(c, number); });
        }
    }

    // Requests one after another on one connection, until the client closes
    // it or the server stops.
    void serve(int c, int number) {
        std::string in;
        for (;;) {
            Request r;
            if (!read_request(c, in, r)) break;
            r.connection = number;
            r.arrived = clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
            Reply reply = handler_(r);
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                              reason(reply.status) + "\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\n";
            for (const auto &h : reply.headers) out += h.first + ": " + h.second + "\r\n";
            out += "\r\n" + reply.body;
            r.answered = clock::now();
            {
                // Recorded before the answer goes out: a client that has its
                // answer finds the request among requests().
                std::lock_guard<std::mutex> lock(mu_);
                seen_.push_back(r);
            }
            if (!send_all(c, out)) break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
        ::close(c);
    }

    // One request from the bytes gathered in `in` and read from c; false when
    // the connection ends first.
    static bool read_request(int c, std::string &in, Request &r) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(c, in)) return false;
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return false;
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t length = 0;
        for (size_t at = line_end; at != std::string::npos && at < head.size();) {
            size_t next = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                            : next - at - 2);
            at = next;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            if (strcasecmp(r.headers.back().first.c_str(), "Content-Length") == 0)
                length = std::stoul(value);
        }
        while (in.size() < length)
            if (!read_more(c, in)) return false;
        r.body = in.substr(0, length);
        in.erase(0, length);
        return true;
    }

    static bool read_more(int c, std::string &in) {
        char buf[16384];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    }

    static bool send_all(int c, const std::string &out) {
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    static const char *reason(int status) {
        switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
        }
    }

    Handler handler_;
    std::atomic<int> delay_ms_;
    int fd_ = -1;
    int port_ = -1;
    std::thread acceptor_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    bool stopping_ = false;
    std::vector<int> open_;
    std::list<std::thread> workers_;
    std::vector<Request> seen_;
};

}  // namespace dvh
