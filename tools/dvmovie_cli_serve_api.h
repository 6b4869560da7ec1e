// dvmovie serve: the service's endpoints. A request read whole is routed here:
// refused at once, or turned into a call of the canned backend with a URL
// rebuilt from the endpoint and the parameters it takes, made on a thread of
// its own so that the connections go on being served meanwhile.
#pragma once

#include "dvmovie.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dvcli::api {

struct Settings {
    uint64_t max_ids = 24;                   // of a basic or detail batch (--max-ids)
    size_t max_answer = 4 * 1024 * 1024;     // bytes of one assembled answer
    std::string backend_base;                // scheme://address:port, numeric
};

struct Answer {
    int status = 200;
    std::string type;   // Content-Type
    std::string body;
    std::string allow;  // for 405
    std::string retry_after;  // Retry-After, when not ""
};

// A plain-text answer.
Answer refusal(int status, const std::string &text);

struct Endpoint;

struct Job {
    const Endpoint *endpoint = nullptr;
    std::string url, body;
};

// A request read whole: its answer at once (answered), or the call to make.
struct Routed {
    bool answered = false;
    Answer answer;
    Job job;
};

Routed route(const std::string &method, const std::string &target, std::string &&body,
             const Settings &settings);

// Which request a call answers: the connection and its request's number.
struct Ticket {
    uint64_t connection = 0, request = 0;
};

struct Done {
    Ticket ticket;
    Answer answer;
};

// The canned backend, called on one thread of its own: its tables share one
// process-wide directory buffer, so calls are made one at a time anyway, and
// a slow one (a large batch, a slow disk) holds up no connection but its own.
class Backend {
public:
    Backend(const dravik_io &io, const Settings &settings);
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    // Starts the thread; false with errno's message in `why` when it could not.
    bool start(std::string &why);
    // Readable while answers wait to be taken.
    int wake_fd() const { return wake_; }
    void submit(const Ticket &ticket, Job &&job);
    std::vector<Done> take();
    // Finishes the call under way, drops the rest, and ends the thread.
    void stop();

private:
    void run();
    Answer call(const Job &job) const;

    dravik_io io_;
    const Settings &settings_;
    int wake_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<Ticket, Job>> jobs_;
    std::vector<Done> done_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace dvcli::api
