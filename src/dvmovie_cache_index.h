// The record cache's two indexes over its entries, by key and by use.
// Private to the library.
//
// The key index. Why there is one: a batch answer of many records stores
// every one of them, and each store used to scan every entry for its key, so
// one answer cost time quadratic in its records (minutes for half a million).
//
// An open-addressing table of entry positions with linear probing, never more
// than half full, sized from the array's capacity and kept here because the
// layout of g_dv is fixed. g_dv can be written from outside, so the index is
// used only while the array's address and count are the ones it describes,
// each hit is confirmed by comparing the key, and a slot whose entry no longer
// has the slot's key (rewritten from outside) makes it rebuild. A rebuild
// takes the entries in index order and keeps the first of equal keys: the
// lowest index wins, as in the scan. The keys come from the server, so the
// hash is keyed with a secret of the process: no server can pick ids that
// pile up in one run of slots.
//
// A cache of at most `cache_first_entries` is scanned: as fast, and nothing to
// allocate. When the table cannot be allocated, the scan does the work.
//
// The order of use. Kept only while a limit bounds the cache, so that an
// unbounded cache pays nothing for it: a doubly linked list over the entry
// positions, most recent first, each link with the bytes its entry holds, so
// that finding the least recent entry, making one the most recent and
// removing one all take constant time. Like the key index it is used only
// while the array's address and count are the ones it describes; otherwise it
// is rebuilt, in the array's order (position 0 the least recent), its bytes
// counted again. Each link remembers the key and copies its bytes were
// counted from, and counts again when they changed from outside.
#ifndef DVMOVIE_CACHE_INDEX_H
#define DVMOVIE_CACHE_INDEX_H

#include "dvmovie_internal.h"

namespace dvm {

// The entry array's first capacity, and the most entries the cache scans
// without an index.
constexpr uint64_t cache_first_entries = 32;

class key_index {
public:
    // Whether the index describes g_dv.cache as it is.
    bool in_step() const noexcept {
        return slots_ && entries_ == g_dv.cache && count_ == g_dv.cache_count;
    }

    // Only while in_step(): the entry for key, as the scan finds it, into e
    // (none when no entry has the key). False when the index cannot tell
    // (it found itself stale and could not be rebuilt): the scan answers then.
    bool find(const char *key, dv_cache_entry *&e) noexcept;

    // After the entry array gained its last entry. `was_in_step`: the index
    // described the array just before, so a move of the array was ours.
    void added(bool was_in_step) noexcept;

    // Before the entry at `gap` is removed and the last one moved into its
    // place, while the gap's key text is still there.
    void removing(uint64_t gap) noexcept;

    // Makes the index describe g_dv.cache; false when memory ran out or the
    // array is too large to index (the scan serves then).
    bool rebuild() noexcept;

    // Frees the table; the cache works on with the scan until the next rebuild.
    void release() noexcept;

private:
    struct slot;
    enum class outcome { found, missing, stale };

    uint64_t hash(const char *key) const noexcept;
    void rekey() noexcept;
    outcome probe(const char *key, uint64_t h, uint64_t &at, dv_cache_entry *&e) const noexcept;
    bool slot_of(uint64_t pos, uint64_t &at) const noexcept;
    void erase(uint64_t i) noexcept;
    void forget() noexcept;

    slot *slots_ = nullptr;
    uint64_t mask_ = 0;  // slots - 1; the number of slots is a power of two
    uint64_t k0_ = 0, k1_ = 0;
    const dv_cache_entry *entries_ = nullptr;  // the array and count it describes
    uint64_t count_ = 0;
    bool duplicates_ = false;  // the array held a key twice when it was rebuilt
};

// What an entry holds on the heap: its key and its copies, each record with
// every text and list it owns, in the bytes asked of the allocator (the
// allocator's own headers and rounding left out).
uint64_t entry_bytes(const dv_cache_entry &e) noexcept;

class use_order {
public:
    // Whether the order describes g_dv.cache as it is.
    bool in_step() const noexcept {
        return valid_ && entries_ == g_dv.cache && count_ == g_dv.cache_count;
    }
    // Makes it describe g_dv.cache, in the array's order; false when memory
    // ran out (it is then out of step).
    bool rebuild() noexcept;
    // Only while in_step(): room for n entries, so that added() cannot fail.
    bool reserve(uint64_t n) noexcept;
    // The entry array grew (or failed to) while the order was in step
    // (`was_in_step`): it follows the array to where it went.
    void follow(bool was_in_step) noexcept;
    // After the entry array gained its last entry, with room reserved: the
    // new entry is the most recent.
    void added() noexcept;
    // Entry pos was used (a hit, a store): the most recent now, its bytes
    // counted again when its key or copies are not those counted.
    void used(uint64_t pos) noexcept;
    // Before the entry at `gap` is removed and the last one moved into its
    // place.
    void removing(uint64_t gap) noexcept;
    // Only while in_step() with entries: the least recently used one.
    uint64_t least() const noexcept { return tail_; }
    uint64_t bytes() const noexcept { return bytes_; }
    uint64_t bytes_of(uint64_t pos) const noexcept { return links_[pos].bytes; }
    // Frees the links; out of step until the next rebuild.
    void release() noexcept;

private:
    struct link {
        uint64_t prev, next;  // positions; `none` ends the list
        uint64_t bytes;
        const char *key;  // what the bytes were counted from
        const dv_basic *basic;
        const dv_detail *detail;
    };
    static constexpr uint64_t none = UINT64_MAX;

    void unlink(uint64_t pos) noexcept;
    void push_front(uint64_t pos) noexcept;
    void count(uint64_t pos) noexcept;

    link *links_ = nullptr;
    uint64_t cap_ = 0;
    uint64_t head_ = none, tail_ = none;  // most and least recent
    uint64_t bytes_ = 0;                  // of every entry it describes
    const dv_cache_entry *entries_ = nullptr;
    uint64_t count_ = 0;
    bool valid_ = false;
};

}  // namespace dvm

#endif
