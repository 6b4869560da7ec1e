// The record cache's hash index over its entries. Private to the library.
//
// Why there is one: a batch answer of many records stores every one of them,
// and each store used to scan every entry for its key, so one answer cost time
// quadratic in its records (minutes for half a million).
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

}  // namespace dvm

#endif
