// dvmovie serve: the service's endpoints, their parameters and limits, and the
// thread that calls the canned backend (see the header).
//
// The canned backend routes on the URL it is given, reading the endpoint's
// name and the first "tt" and digit anywhere in it; so that a request's other
// parameters cannot steer it, the URL it gets is rebuilt here from the path's
// endpoint, the imdbId and (where the endpoint has one) the language alone.
#include "dvmovie_cli_serve_api.h"

#include "dvmovie_util_endpoints.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace dvcli::api {

// Serve's own columns beside each endpoint of the library's table (its path
// and method).
struct Endpoint {
    dvm::endpoint id;
    const char *content_type;  // of a successful answer
    bool has_language;         // GET: takes a language
    bool id_ceiling;           // POST: a batch of at most max_ids
    const char *const *params; // the parameters it knows

    const char *path() const { return dvm::endpoint_of(id).path; }
    bool post() const { return dvm::endpoint_of(id).post; }
};

namespace {

using dvm::endpoint;

constexpr const char *is_movie_params[] = {"imdbId", nullptr};
constexpr const char *single_params[] = {"imdbId", "language", nullptr};
constexpr const char *basics_params[] = {"read", "ignoreNew", "getKeys", nullptr};
constexpr const char *details_params[] = {"read", "getKeys", nullptr};
constexpr const char *translations_params[] = {"read", "getKeys", "part1", "part2", nullptr};

// Every endpoint the library calls. Translations are exempt from the ceiling:
// the library sends all of a call's ids in one request, whatever the ceiling.
constexpr Endpoint endpoints[] = {
    {endpoint::is_movie, "text/plain", false, false, is_movie_params},
    {endpoint::basic, "application/json", true, false, single_params},
    {endpoint::detail, "application/json", true, false, single_params},
    {endpoint::basics, "application/json", false, true, basics_params},
    {endpoint::details, "application/json", false, true, details_params},
    {endpoint::translations, "application/json", false, false, translations_params},
};
static_assert(sizeof endpoints / sizeof endpoints[0] ==
                  sizeof dvm::endpoints / sizeof dvm::endpoints[0],
              "serve answers every endpoint of the library");

const Endpoint *endpoint_at(const std::string &path) {
    for (const Endpoint &e : endpoints)
        if (path == e.path()) return &e;
    return nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percent_decode(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// As the library encodes a URL parameter.
std::string percent_encode(const std::string &in) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A language tag's letters, digits and hyphens: such a value cannot name a
// file or close the parameter.
bool is_language(const std::string &s) {
    if (s.empty() || s.size() > 35) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '-'))
            return false;
    return true;
}

// The canned backend reads an id at the first "tt" and digit of its URL.
bool holds_title_id(const std::string &s) {
    for (size_t p = s.find("tt"); p != std::string::npos; p = s.find("tt", p + 1))
        if (p + 2 < s.size() && s[p + 2] >= '0' && s[p + 2] <= '9') return true;
    return false;
}

// The ids of a batch body, counted as the canned backend splits them (the
// non-empty pieces between commas); counting stops past `most`.
uint64_t count_ids(const std::string &body, uint64_t most) {
    uint64_t n = 0;
    size_t start = 0;
    while (start < body.size() && n <= most) {
        size_t comma = body.find(',', start);
        if (comma == std::string::npos) comma = body.size();
        // The backend reads the body as a C text: it ends at a NUL.
        const size_t nul = body.find('\0', start);
        if (nul != std::string::npos && nul < comma) return n + (nul > start ? 1 : 0);
        if (comma > start) ++n;
        start = comma + 1;
    }
    return n;
}

std::string mib(size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

Answer refusal(int status, const std::string &text) {
    Answer a;
    a.status = status;
    a.type = "text/plain; charset=utf-8";
    a.body = text;
    return a;
}

Routed route(const std::string &method, const std::string &target, std::string &&body,
             const Settings &settings) {
    Routed r;
    auto refuse = [&r](int status, const std::string &text) {
        r.answered = true;
        r.answer = refusal(status, text);
        return r;
    };
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const Endpoint *e = endpoint_at(path);
    if (!e) return refuse(404, "no such endpoint: " + path);
    const char *allowed = e->post() ? "POST" : "GET";
    if (method != allowed) {
        refuse(405, std::string("method not allowed: use ") + allowed);
        r.answer.allow = allowed;
        return r;
    }

    // The parameters: each at most once; those the endpoint does not take are
    // ignored.
    std::map<std::string, std::string> params;
    if (q != std::string::npos) {
        const std::string query = target.substr(q + 1);
        size_t start = 0;
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            if (amp == std::string::npos) amp = query.size();
            const std::string piece = query.substr(start, amp - start);
            start = amp + 1;
            if (piece.empty()) continue;
            const size_t eq = piece.find('=');
            std::string name, value;
            if (!percent_decode(piece.substr(0, eq), name) ||
                !percent_decode(eq == std::string::npos ? "" : piece.substr(eq + 1), value))
                return refuse(400, "bad percent-encoding in the query");
            if (params.count(name)) return refuse(400, "duplicate parameter: " + piece.substr(0, eq));
            params.emplace(std::move(name), std::move(value));
        }
    }
    for (auto it = params.begin(); it != params.end();) {
        bool known = false;
        for (const char *const *p = e->params; *p; ++p) known = known || it->first == *p;
        it = known ? std::next(it) : params.erase(it);
    }

    r.job.endpoint = e;
    r.job.url = settings.backend_base + e->path();
    if (!e->post()) {
        auto id = params.find("imdbId");
        if (id == params.end() || id->second.empty()) return refuse(400, "missing imdbId");
        r.job.url += "?imdbId=" + percent_encode(id->second);
        auto lang = params.find("language");
        if (e->has_language && lang != params.end()) {
            if (!is_language(lang->second)) return refuse(400, "bad language");
            // An id without a title id in it would let the backend read one
            // from the language: then the language is not passed on (the
            // backend reads nothing else from it).
            if (holds_title_id(id->second)) r.job.url += "&language=" + lang->second;
        }
        return r;
    }
    if (e->id_ceiling) {
        const uint64_t ids = count_ids(body, settings.max_ids);
        if (ids > settings.max_ids)
            return refuse(413, "too many ids: at most " + std::to_string(settings.max_ids) +
                                   " in one request");
    }
    r.job.body = std::move(body);
    return r;
}

Backend::Backend(const dravik_io &io, const Settings &settings) : io_(io), settings_(settings) {}

Backend::~Backend() {
    stop();
    if (wake_ >= 0) ::close(wake_);
}

bool Backend::start(std::string &why) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        why = std::strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        why = e.what();
        return false;
    }
    return true;
}

void Backend::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Backend::submit(const Ticket &ticket, Job &&job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.emplace_back(ticket, std::move(job));
    }
    cv_.notify_one();
}

std::vector<Done> Backend::take() {
    uint64_t count = 0;
    while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Done> out;
    std::lock_guard<std::mutex> lock(mu_);
    out.swap(done_);
    return out;
}

void Backend::run() {
    for (;;) {
        std::pair<Ticket, Job> next;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            next = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Done done{next.first, {}};
        try {
            done.answer = call(next.second);
        } catch (const std::exception &) {
            // Out of memory: an answer without a body needs none.
            done.answer = Answer{};
            done.answer.status = 503;
        }
        try {
            std::lock_guard<std::mutex> lock(mu_);
            done_.push_back(std::move(done));
        } catch (const std::exception &) {
            continue;  // the connection's own time limit ends it
        }
        const uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

Answer Backend::call(const Job &job) const {
    const Endpoint &e = *job.endpoint;
    char *out = nullptr, *error = nullptr;
    int64_t status = 0;
    const int32_t rc = !e.post()
                           ? io_.get(io_.ctx, job.url.c_str(), &out, &status, &error)
                           : io_.post(io_.ctx, job.url.c_str(), job.body.c_str(), "text/plain",
                                      &out, &status, &error);
    auto release = [this](char *p) {
        if (!p) return;
        if (io_.free)
            io_.free(io_.ctx, p);
        else
            std::free(p);
    };
    std::unique_ptr<char, decltype(release)> out_block(out, release), error_block(error, release);
    const bool valid = status >= 100 && status <= 599;
    Answer a;
    if (rc != 0) {
        // A request it cannot answer: its status (404: no such file) with its
        // error text as the body.
        return refusal(valid && status >= 400 ? static_cast<int>(status) : 500,
                       error ? error : "the canned backend failed");
    }
    // Up to its first NUL byte, as the library reads a body.
    const size_t size = out ? std::strlen(out) : 0;
    if (size > settings_.max_answer) {
        // A batch asked for more than one answer may hold; a single record
        // that large is the data's fault, not the request's.
        return refusal(e.post() ? 413 : 500,
                       "answer too large: more than " + mib(settings_.max_answer));
    }
    a.status = valid ? static_cast<int>(status) : 502;
    a.type = e.content_type;
    a.body.assign(out ? out : "", size);
    return a;
}

}  // namespace dvcli::api
