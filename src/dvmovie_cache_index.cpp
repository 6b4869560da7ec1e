// The record cache's hash index and its order of use (see the header for why
// and how).
#include "dvmovie_cache_index.h"
#include "dvmovie_schema.h"

#include <ctime>

namespace dvm {

struct key_index::slot {
    uint32_t pos;   // entry index + 1; 0: an empty slot
    uint32_t hash;  // the low 32 bits of the key's hash; the home slot is hash & mask
};

}  // namespace dvm

namespace {

// Entry positions and home slots then fit the 32 bits of a slot.
constexpr uint64_t most_indexed = uint64_t{1} << 30;

uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// The finalizer of splitmix64: spreads every input bit over the result.
uint64_t mix(uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// SipHash-1-3 of the n bytes at p under the key (k0, k1).
uint64_t siphash13(const char *p, size_t n, uint64_t k0, uint64_t k1) noexcept {
    uint64_t v0 = k0 ^ 0x736f6d6570736575u, v1 = k1 ^ 0x646f72616e646f6du;
    uint64_t v2 = k0 ^ 0x6c7967656e657261u, v3 = k1 ^ 0x7465646279746573u;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = whole; i < n; ++i)
        last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

namespace dvm {

bool key_index::find(const char *key, dv_cache_entry *&e) noexcept {
    e = nullptr;
    uint64_t at;
    outcome o = probe(key, hash(key), at, e);
    if (o == outcome::stale) {
        if (!rebuild()) return false;
        o = probe(key, hash(key), at, e);
        if (o == outcome::stale) return false;
    }
    if (o != outcome::found) e = nullptr;
    return true;
}

void key_index::added(bool was_in_step) noexcept {
    const uint64_t pos = g_dv.cache_count - 1;
    if (was_in_step && (count_ + 1) * 2 <= mask_ + 1) {
        const char *id = g_dv.cache[pos].imdb_id;
        const uint64_t h = hash(id);
        uint64_t at;
        dv_cache_entry *e = nullptr;
        if (probe(id, h, at, e) == outcome::missing) {
            slots_[at] = slot{static_cast<uint32_t>(pos + 1), static_cast<uint32_t>(h)};
            entries_ = g_dv.cache;
            ++count_;
            return;
        }
    }
    // The array grew past what the table holds, or the index was out of
    // step: rebuilt (once the cache is large enough to want it).
    forget();
    if (g_dv.cache_count > cache_first_entries) (void)rebuild();
}

void key_index::removing(uint64_t gap) noexcept {
    if (!in_step()) return;
    // A second entry with the gap's key (written from outside) is not in
    // the table; a rebuild finds it.
    if (duplicates_) return forget();
    const uint64_t last = g_dv.cache_count - 1;
    uint64_t at;
    if (!slot_of(gap, at)) return forget();
    erase(at);
    if (gap != last) {
        if (!slot_of(last, at)) return forget();
        slots_[at].pos = static_cast<uint32_t>(gap + 1);
    }
    --count_;
}

bool key_index::rebuild() noexcept {
    forget();
    const uint64_t n = g_dv.cache_count;
    const uint64_t size = n > g_dv.cache_cap ? n : g_dv.cache_cap;
    if (!g_dv.cache || size > most_indexed) {
        release();
        return false;
    }
    uint64_t want = 64;
    while (want < 2 * size) want *= 2;
    if (!slots_ || mask_ + 1 < want) {
        release();
        slots_ = alloc_zeroed<slot>(want);
        if (!slots_) return false;
        mask_ = want - 1;
    } else {
        std::memset(static_cast<void *>(slots_), 0, static_cast<size_t>(mask_ + 1) * sizeof(slot));
    }
    rekey();
    duplicates_ = false;
    for (uint64_t i = 0; i < n; ++i) {
        const char *id = g_dv.cache[i].imdb_id;
        if (!id) continue;
        const uint64_t h = hash(id);
        uint64_t at;
        dv_cache_entry *e = nullptr;
        // A key that is already there stays with its lower index.
        if (probe(id, h, at, e) == outcome::missing)
            slots_[at] = slot{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(h)};
        else
            duplicates_ = true;
    }
    entries_ = g_dv.cache;
    count_ = n;
    return true;
}

void key_index::release() noexcept {
    std::free(slots_);
    slots_ = nullptr;
    mask_ = 0;
    forget();
}

uint64_t key_index::hash(const char *key) const noexcept {
    return siphash13(key, std::strlen(key), k0_, k1_);
}

// A fresh secret for each table filled: the time, the clock and where the
// library, the stack and the table were placed, none of which a server sees.
void key_index::rekey() noexcept {
    static uint64_t rebuilds = 0;
    int here = 0;
    uint64_t s = mix(static_cast<uint64_t>(std::time(nullptr)) + 0x9e3779b97f4a7c15u * ++rebuilds);
    s = mix(s ^ reinterpret_cast<uintptr_t>(&here));
    s = mix(s ^ reinterpret_cast<uintptr_t>(&g_dv));
    s = mix(s ^ reinterpret_cast<uintptr_t>(slots_));
    s = mix(s ^ static_cast<uint64_t>(std::clock()));
    k0_ = s;
    k1_ = mix(s ^ k0_ ^ 0x9e3779b97f4a7c15u);
}

// Walks key's run of slots: found (e is its entry), missing (at is the
// empty slot that ends the run), or stale (a slot's entry no longer has
// the slot's key).
key_index::outcome key_index::probe(const char *key, uint64_t h, uint64_t &at,
                                    dv_cache_entry *&e) const noexcept {
    const uint32_t tag = static_cast<uint32_t>(h);
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
        const slot s = slots_[i];
        if (s.pos == 0) {
            at = i;
            return outcome::missing;
        }
        if (s.hash != tag) continue;
        if (s.pos > g_dv.cache_count) return outcome::stale;
        dv_cache_entry &cand = g_dv.cache[s.pos - 1];
        if (!cand.imdb_id) return outcome::stale;
        if (std::strcmp(cand.imdb_id, key) == 0) {
            e = &cand;
            return outcome::found;
        }
        // Two keys whose hashes share these bits, or a key rewritten.
        if (static_cast<uint32_t>(hash(cand.imdb_id)) != s.hash) return outcome::stale;
    }
}

// The slot holding entry position pos, found through the entry's key.
bool key_index::slot_of(uint64_t pos, uint64_t &at) const noexcept {
    const char *id = g_dv.cache[pos].imdb_id;
    if (!id) return false;
    const uint64_t h = hash(id);
    for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].pos == 0) return false;
        if (slots_[i].pos == pos + 1) {
            at = i;
            return true;
        }
    }
}

// Empties slot i and moves later slots of the run back into the hole, so
// every key stays reachable from its home slot without markers.
void key_index::erase(uint64_t i) noexcept {
    for (uint64_t j = (i + 1) & mask_; slots_[j].pos != 0; j = (j + 1) & mask_) {
        const uint64_t home = slots_[j].hash & mask_;
        if (((j - home) & mask_) >= ((j - i) & mask_)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = slot{};
}

// Out of step until the next rebuild; the table is kept for it.
void key_index::forget() noexcept {
    entries_ = nullptr;
    count_ = 0;
}

// ---- the order of use -------------------------------------------------------

namespace {

template <class T>
uint64_t owned_bytes(const T &r) noexcept;

// The blocks a record owns, walked as the deep copy makes them: a text of n
// bytes takes n + 1, a list its block of count entries and what each entry
// owns; a list without a block or without entries takes nothing.
template <class T>
struct count_owned : pass_over {
    const T &r;
    uint64_t n = 0;
    explicit count_owned(const T &rec) noexcept : r(rec) {}
    static uint64_t text_bytes(const char *s) noexcept { return s ? std::strlen(s) + 1 : 0; }
    void text(const char *, char *T::*f) noexcept { n += text_bytes(r.*f); }
    void texts(const char *, char **T::*f, uint64_t T::*c, uint32_t) noexcept {
        char **list = r.*f;
        if (!list || r.*c == 0) return;
        n += r.*c * sizeof(char *);
        for (uint64_t i = 0; i < r.*c; ++i) n += text_bytes(list[i]);
    }
    template <class E>
    void list(const char *, E *T::*f, uint64_t T::*c, uint32_t) noexcept {
        const E *block = r.*f;
        if (!block || r.*c == 0) return;
        n += r.*c * sizeof(E);
        for (uint64_t i = 0; i < r.*c; ++i) n += owned_bytes(block[i]);
    }
};

template <class T>
uint64_t owned_bytes(const T &r) noexcept {
    count_owned<T> c(r);
    each_field(c, type_tag<T>{});
    return c.n;
}

}  // namespace

uint64_t entry_bytes(const dv_cache_entry &e) noexcept {
    uint64_t n = e.imdb_id ? std::strlen(e.imdb_id) + 1 : 0;
    if (e.basic) n += sizeof(dv_basic) + owned_bytes(*e.basic);
    if (e.detail) n += sizeof(dv_detail) + owned_bytes(*e.detail);
    return n;
}

bool use_order::rebuild() noexcept {
    valid_ = false;
    const uint64_t n = g_dv.cache ? g_dv.cache_count : 0;
    // Room for the entries the array can hold, so that the stores up to its
    // capacity need nothing more.
    const uint64_t want = g_dv.cache && g_dv.cache_cap > n ? g_dv.cache_cap : n;
    if (want > cap_) {
        if (want > SIZE_MAX / sizeof(link)) return false;
        void *p = std::realloc(links_, static_cast<size_t>(want) * sizeof(link));
        if (!p) return false;
        links_ = static_cast<link *>(p);
        cap_ = want;
    }
    head_ = tail_ = none;
    bytes_ = 0;
    for (uint64_t i = 0; i < n; ++i) {
        links_[i].bytes = 0;
        count(i);
        push_front(i);
    }
    entries_ = g_dv.cache;
    count_ = n;
    valid_ = true;
    return true;
}

bool use_order::reserve(uint64_t n) noexcept {
    return dvm::grow_unfilled(links_, cap_, n, cache_first_entries);
}

void use_order::follow(bool was_in_step) noexcept {
    if (was_in_step) entries_ = g_dv.cache;
}

void use_order::added() noexcept {
    const uint64_t pos = count_++;
    links_[pos].bytes = 0;
    count(pos);
    push_front(pos);
}

void use_order::used(uint64_t pos) noexcept {
    const link &l = links_[pos];
    const dv_cache_entry &e = g_dv.cache[pos];
    if (l.key != e.imdb_id || l.basic != e.basic || l.detail != e.detail) count(pos);
    if (head_ == pos) return;
    unlink(pos);
    push_front(pos);
}

void use_order::removing(uint64_t gap) noexcept {
    const uint64_t last = count_ - 1;
    unlink(gap);
    bytes_ -= links_[gap].bytes;
    if (gap != last) {
        // The last entry's link moves with it, and its neighbours follow.
        links_[gap] = links_[last];
        const link &l = links_[gap];
        if (l.prev != none) links_[l.prev].next = gap; else head_ = gap;
        if (l.next != none) links_[l.next].prev = gap; else tail_ = gap;
    }
    --count_;
}

void use_order::release() noexcept {
    std::free(links_);
    links_ = nullptr;
    cap_ = 0;
    head_ = tail_ = none;
    bytes_ = 0;
    entries_ = nullptr;
    count_ = 0;
    valid_ = false;
}

void use_order::unlink(uint64_t pos) noexcept {
    const link &l = links_[pos];
    if (l.prev != none) links_[l.prev].next = l.next; else head_ = l.next;
    if (l.next != none) links_[l.next].prev = l.prev; else tail_ = l.prev;
}

void use_order::push_front(uint64_t pos) noexcept {
    link &l = links_[pos];
    l.prev = none;
    l.next = head_;
    if (head_ != none) links_[head_].prev = pos; else tail_ = pos;
    head_ = pos;
}

// Counts the entry's bytes again from what it holds now.
void use_order::count(uint64_t pos) noexcept {
    link &l = links_[pos];
    const dv_cache_entry &e = g_dv.cache[pos];
    bytes_ -= l.bytes;
    l.bytes = entry_bytes(e);
    bytes_ += l.bytes;
    l.key = e.imdb_id;
    l.basic = e.basic;
    l.detail = e.detail;
}

}  // namespace dvm
