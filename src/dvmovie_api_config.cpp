// The state object and the library's configuration: lazy defaults, the
// setters and the status readers.
#include "dvmovie_internal.h"

#include <cstddef>
#include <cstdio>
#include <strings.h>

#ifndef DVMOVIE_DEFAULT_HOST
#error "DVMOVIE_DEFAULT_HOST is a build setting"
#endif

extern "C" {
DVMOVIE_API dv_state g_dv;
}

namespace {

constexpr char default_host[] = DVMOVIE_DEFAULT_HOST;
static_assert(sizeof default_host <= sizeof g_dv.host, "the default base URL holds at most 255 bytes");

// The layout of dv_state is an interface: fields in their order, each at the
// next offset its natural alignment allows. A backend in another language
// computes the same offsets.
constexpr size_t next_offset(size_t prev_offset, size_t prev_size, size_t align) {
    return (prev_offset + prev_size + align - 1) / align * align;
}
#define DV_FOLLOWS(field, prev)                                                              \
    static_assert(offsetof(dv_state, field) ==                                               \
                      next_offset(offsetof(dv_state, prev), sizeof(dv_state::prev),          \
                                  alignof(decltype(dv_state::field))),                       \
                  #field " follows " #prev)
static_assert(offsetof(dv_state, io) == 0, "io comes first");
DV_FOLLOWS(io_installed, io);
DV_FOLLOWS(host, io_installed);
DV_FOLLOWS(last_error, host);
DV_FOLLOWS(last_http_code, last_error);
DV_FOLLOWS(headers, last_http_code);
DV_FOLLOWS(header_count, headers);
DV_FOLLOWS(basics, header_count);
DV_FOLLOWS(basics_count, basics);
DV_FOLLOWS(basics_cap, basics_count);
DV_FOLLOWS(details, basics_cap);
DV_FOLLOWS(details_count, details);
DV_FOLLOWS(details_cap, details_count);
DV_FOLLOWS(translations, details_cap);
DV_FOLLOWS(translations_count, translations);
DV_FOLLOWS(translations_cap, translations_count);
DV_FOLLOWS(cache, translations_cap);
DV_FOLLOWS(cache_count, cache);
DV_FOLLOWS(cache_cap, cache_count);
DV_FOLLOWS(ttl_basic, cache_cap);
DV_FOLLOWS(ttl_detail, ttl_basic);
DV_FOLLOWS(batch_ceiling, ttl_detail);
#undef DV_FOLLOWS
static_assert(sizeof(dravik_io) == 4 * sizeof(void *), "four pointer-sized members");
static_assert(sizeof(dv_header) == 320 && offsetof(dv_header, value) == 64, "header slot");
static_assert(sizeof(g_dv.headers) / sizeof(g_dv.headers[0]) == 32, "32 header slots");
#if UINTPTR_MAX == UINT64_MAX
// The offsets on 64-bit targets, spelled out for backend writers.
static_assert(offsetof(dv_state, io_installed) == 32 && offsetof(dv_state, host) == 36 &&
                  offsetof(dv_state, last_error) == 292 &&
                  offsetof(dv_state, last_http_code) == 808 &&
                  offsetof(dv_state, headers) == 816 &&
                  offsetof(dv_state, header_count) == 11056 &&
                  offsetof(dv_state, basics) == 11064 && offsetof(dv_state, cache) == 11136 &&
                  offsetof(dv_state, ttl_basic) == 11160 &&
                  offsetof(dv_state, batch_ceiling) == 11168 && sizeof(dv_state) == 11176,
              "dv_state layout on 64-bit targets");
#elif UINTPTR_MAX == UINT32_MAX
// The offsets on 32-bit targets whose 64-bit integers align to 8 bytes, as
// 32-bit ARM's do (armeabi-v7a, armhf), spelled out likewise. 32-bit x86
// aligns them to 4 bytes: its offsets differ again and are held only to the
// rule above.
static_assert(alignof(int64_t) != 8 ||
                  (offsetof(dv_state, io_installed) == 16 && offsetof(dv_state, host) == 20 &&
                   offsetof(dv_state, last_error) == 276 &&
                   offsetof(dv_state, last_http_code) == 792 &&
                   offsetof(dv_state, headers) == 800 &&
                   offsetof(dv_state, header_count) == 11040 &&
                   offsetof(dv_state, basics) == 11044 && offsetof(dv_state, cache) == 11112 &&
                   offsetof(dv_state, ttl_basic) == 11136 &&
                   offsetof(dv_state, batch_ceiling) == 11144 && sizeof(dv_state) == 11152),
              "dv_state layout on 32-bit targets");
#endif

constexpr uint64_t default_ceiling = 24;

void set_default_host() noexcept { std::memcpy(g_dv.host, default_host, sizeof default_host); }

bool starts_with(const char *s, const char *prefix) noexcept {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

namespace dvm {

void apply_defaults() noexcept {
    if (g_dv.host[0] == '\0') set_default_host();
    if (g_dv.batch_ceiling == 0) g_dv.batch_ceiling = default_ceiling;
    if (g_dv.ttl_basic == 0 && g_dv.ttl_detail == 0) {
        g_dv.ttl_basic = 86400;
        g_dv.ttl_detail = 21600;
    }
}

uint64_t batch_ceiling() noexcept {
    return g_dv.batch_ceiling ? g_dv.batch_ceiling : default_ceiling;
}

}  // namespace dvm

extern "C" {

DVMOVIE_API void dvmovie_set_host(const char *host) {
    // The new value is formed aside before anything in g_dv changes: the text
    // may lie in g_dv itself (the host, or a header value), and writing the
    // host over its own source is undefined.
    char next[sizeof g_dv.host];
    const bool use_default = !host || !*host;
    if (!use_default) {
        // Only these two exact prefixes count as a scheme; "HTTPS://x" gets one too.
        const char *scheme =
            starts_with(host, "http://") || starts_with(host, "https://") ? "" : "https://";
        std::snprintf(next, sizeof next, "%s%s", scheme, host);
    }
    dvm::apply_defaults();
    if (use_default)
        set_default_host();
    else
        std::memcpy(g_dv.host, next, std::strlen(next) + 1);
}

DVMOVIE_API void dvmovie_set_batch_ceiling(uint64_t ceiling) {
    g_dv.batch_ceiling = ceiling ? ceiling : default_ceiling;
}

DVMOVIE_API uint64_t dvmovie_batch_ceiling(void) { return dvm::batch_ceiling(); }

DVMOVIE_API const char *dvmovie_last_error(void) { return g_dv.last_error; }

DVMOVIE_API int64_t dvmovie_last_http_code(void) { return g_dv.last_http_code; }

DVMOVIE_API const char *dvmovie_last_response_header(const char *name) {
    if (!name) return nullptr;
    // The backend writes the count; never look past the 32 slots whatever it says.
    int32_t n = g_dv.header_count;
    if (n <= 0) return nullptr;
    if (n > 32) n = 32;
    size_t len = std::strlen(name);
    for (int32_t i = 0; i < n; ++i) {
        const dv_header &h = g_dv.headers[i];
        // Slots are read within their buffers even when the backend left no NUL.
        if (strnlen(h.name, sizeof h.name) == len && strncasecmp(h.name, name, len) == 0)
            return strnlen(h.value, sizeof h.value) < sizeof h.value ? h.value : nullptr;
    }
    return nullptr;
}

}  // extern "C"
