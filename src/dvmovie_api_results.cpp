// The three result lists, their accessors, and the library's teardown.
#include "dvmovie_internal.h"
#include "dvmovie_schema.h"

namespace {

constexpr uint64_t initial_basics = 8;
constexpr uint64_t initial_details = 4;
constexpr uint64_t initial_translations = 4;

// Moves a record into the slot at index count: the list takes over its blocks
// instead of copying them. Only the growth of the array can fail, and then
// the list is as it was and the record still its holder's.
template <class T, class Move>
T *push(T *&array, uint64_t &count, uint64_t &cap, uint64_t initial, Move move) noexcept {
    if (count == UINT64_MAX || !dvm::grow(array, cap, count + 1, initial)) return nullptr;
    T *slot = array + count;
    move(slot);
    ++count;
    return slot;
}

template <class T, class Release>
void clear_list(T *&array, uint64_t &count, uint64_t &cap, Release release) noexcept {
    for (uint64_t i = 0; i < count; ++i) release(&array[i]);
    std::free(array);
    array = nullptr;
    count = 0;
    cap = 0;
}

// The record at index i, or none when i is negative, not below the count, or
// the list has no array.
template <class T>
const T *record_at(const T *array, uint64_t count, int32_t i) noexcept {
    if (i < 0 || static_cast<uint64_t>(i) >= count || !array) return nullptr;
    return &array[i];
}

#define DV_RECORD_AT(list, type, array, count, find) \
    const type *list##_at(int32_t i) noexcept { return find(g_dv.array, g_dv.count, i); }
DV_RESULT_LISTS(DV_RECORD_AT, record_at)
#undef DV_RECORD_AT

bool entry_in(int32_t j, uint64_t count) noexcept {
    return j >= 0 && static_cast<uint64_t>(j) < count;
}

// Counts go out as int32: the low 32 bits of the stored size.
int32_t low32(uint64_t n) noexcept { return static_cast<int32_t>(static_cast<uint32_t>(n)); }

}  // namespace

namespace dvm {

dv_basic *push_basic(dv_basic *src) noexcept {
    return push(g_dv.basics, g_dv.basics_count, g_dv.basics_cap, initial_basics,
                [src](dv_basic *slot) { move_basic(slot, src); });
}

dv_detail *push_detail(dv_detail *src, uint32_t mask) noexcept {
    return push(g_dv.details, g_dv.details_count, g_dv.details_cap, initial_details,
                [src, mask](dv_detail *slot) { move_detail(slot, src, mask); });
}

dv_trans *push_trans(dv_trans *src) noexcept {
    return push(g_dv.translations, g_dv.translations_count, g_dv.translations_cap,
                initial_translations, [src](dv_trans *slot) { move_trans(slot, src); });
}

void clear_results() noexcept {
    clear_list(g_dv.basics, g_dv.basics_count, g_dv.basics_cap, release_basic);
    clear_list(g_dv.details, g_dv.details_count, g_dv.details_cap, release_detail);
    clear_list(g_dv.translations, g_dv.translations_count, g_dv.translations_cap,
               release_trans);
}

}  // namespace dvm

// The accessors: the schema's rows, each one exported function.
#define DV_COUNT(list, count) \
    DVMOVIE_API int32_t dvmovie_##list##_count(void) { return low32(g_dv.count); }

#define DV_FIELD(list, name, type, none, expr)            \
    DVMOVIE_API type dvmovie_##list##_##name(int32_t i) { \
        const auto *r = list##_at(i);                     \
        return r ? (expr) : (none);                       \
    }

#define DV_SIZE(list, name, n) DV_FIELD(list, name, int32_t, 0, low32(r->n))

// The entry's array itself is not tested: a record keeps it present whenever
// its count is not 0.
#define DV_ENTRY(list, name, type, none, n, expr)                    \
    DVMOVIE_API type dvmovie_##list##_##name(int32_t i, int32_t j) { \
        const auto *r = list##_at(i);                                \
        return r && entry_in(j, r->n) ? (expr) : (none);             \
    }

extern "C" {

DV_ACCESSORS(DV_COUNT, DV_FIELD, DV_SIZE, DV_ENTRY)

DVMOVIE_API void dv_clear_results(void) { dvm::clear_results(); }

DVMOVIE_API void dvmovie_shutdown(void) {
    dvm::clear_results();
    dvm::cache_clear();
    // The backend table, host, batch ceiling and lifetimes stay: only the
    // installed flag goes, so dvmovie_set_io() brings the library back.
    dvm::disable_backend();
    g_dv.last_error[0] = '\0';
    g_dv.last_http_code = 0;
    g_dv.header_count = 0;
}

}  // extern "C"

#undef DV_ENTRY
#undef DV_SIZE
#undef DV_FIELD
#undef DV_COUNT
