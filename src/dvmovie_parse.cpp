// Readers: the service's JSON answers into basic records, detail records and
// translation sets. Outside input ends here, so every path gives a result code
// and leaves no block unowned.
#include "dvmovie_internal.h"
#include "dvmovie_util_kinds.h"

#include <yyjson.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace {

// ---- reading the document ---------------------------------------------------

struct doc_deleter {
    void operator()(yyjson_doc *doc) const noexcept { yyjson_doc_free(doc); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

// Reads body into doc; 0, or the result code the reader returns.
int32_t read_doc(const char *body, uint64_t length, doc_ptr &doc) noexcept {
    if (!body) {
        dv_set_err("empty body");
        return DVMOVIE_EEMPTY;
    }
    if (length == 0) length = std::strlen(body);
    if (length != static_cast<size_t>(length)) {  // beyond a 32-bit address space
        dv_set_err("yyjson parse failed");
        return DVMOVIE_EBADANSWER;
    }
    // Without flags yyjson reads standard JSON only and never writes into the
    // body (it works on a copy), so dropping const is safe.
    yyjson_read_err err;
    doc.reset(yyjson_read_opts(const_cast<char *>(body), static_cast<size_t>(length), 0, nullptr,
                               &err));
    if (doc) return 0;
    // yyjson's own allocations failing is running out of memory, not an
    // unreadable answer.
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return DVMOVIE_ENOMEM;
    dv_set_err("yyjson parse failed");
    return DVMOVIE_EBADANSWER;
}

// ---- values -----------------------------------------------------------------

// Texts end at their first NUL (a \u0000 in the JSON cuts the text there), so
// every rule that looks at a string's bytes looks at the same bytes it keeps.
// yyjson knows each string's length, so only a NUL inside it is searched for.
size_t text_len(yyjson_val *str) noexcept {
    const char *s = unsafe_yyjson_get_str(str);
    size_t n = unsafe_yyjson_get_len(str);
    // yyjson marks a string read without escapes as needing none, and a NUL
    // would need one: only strings that had escapes can hold a NUL.
    if (unsafe_yyjson_get_subtype(str) == YYJSON_SUBTYPE_NOESC) return n;
    if (const void *nul = std::memchr(s, 0, n))
        n = static_cast<size_t>(static_cast<const char *>(nul) - s);
    return n;
}

// A copy of a string value; none for any other value, or for none.
char *copy_text(yyjson_val *v) noexcept {
    if (!yyjson_is_str(v)) return nullptr;
    return dvm::copy_bytes(unsafe_yyjson_get_str(v), text_len(v));
}

// The service writes "N/A" (or "n/a") for a picture it does not have: that
// reads as an empty text, distinct from an absent member.
char *copy_url(yyjson_val *v) noexcept {
    if (!yyjson_is_str(v)) return nullptr;
    std::string_view t(unsafe_yyjson_get_str(v), text_len(v));
    if (t == "N/A" || t == "n/a") t = "";
    return dvm::copy_bytes(t.data(), t.size());
}

// The low 32 bits of an integer, read as signed: 4294967295 gives -1. yyjson
// keeps signed and unsigned integers in the same 64 bits (two's complement),
// so one read serves both.
int32_t low32(yyjson_val *v) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
}

// A real truncated toward zero. Outside the int32 range it saturates to
// INT32_MIN or INT32_MAX, so every double converts without undefined
// behaviour; standard JSON cannot carry a NaN, but one would read 0.
int32_t trunc32(double d) noexcept {
    if (std::isnan(d)) return 0;
    if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

// An integer member's value into an int32 field; anything but a number (or no
// member at all) leaves the field.
void ji(yyjson_val *v, int32_t *out) noexcept {
    if (yyjson_is_int(v))
        *out = low32(v);
    else if (yyjson_is_real(v))
        *out = trunc32(yyjson_get_real(v));
}

// A rating or the IMDb rating: a real as it is, an integer by its low 32 bits.
double number_or(yyjson_val *v, double otherwise) noexcept {
    if (yyjson_is_real(v)) return yyjson_get_real(v);
    if (yyjson_is_int(v)) return static_cast<double>(low32(v));
    return otherwise;
}

// A list of names joined with ", " into one text; elements that are not
// strings are skipped, and the separator goes only after a non-empty start.
// An array without strings gives an empty text. nullptr when memory runs out.
char *join_names(yyjson_val *arr) noexcept {
    size_t size = 1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (yyjson_is_str(el)) size += text_len(el) + 2;
    }
    char *text = static_cast<char *>(std::malloc(size));
    if (!text) return nullptr;
    size_t len = 0;
    yyjson_arr_foreach(arr, i, max, el) {
        if (!yyjson_is_str(el)) continue;
        if (len > 0) {
            std::memcpy(text + len, ", ", 2);
            len += 2;
        }
        size_t n = text_len(el);
        std::memcpy(text + len, unsafe_yyjson_get_str(el), n);
        len += n;
    }
    text[len] = '\0';
    return text;
}

// "genres" and "directors" of a detail record: a string as it is, a list
// joined. -1 only when the joined text cannot be allocated.
int32_t read_joined(yyjson_val *v, char *&out) noexcept {
    if (yyjson_is_str(v)) {
        out = copy_text(v);
    } else if (yyjson_is_arr(v)) {
        out = join_names(v);
        if (!out) return -1;
    }
    return 0;
}

// ---- member tables ----------------------------------------------------------

// How an object reader takes one member.
enum class take : uint8_t {
    text,      // a string, copied
    url,       // a string, copied; "N/A" and "n/a" read as an empty text
    spelling,  // a spelling of the identifier: the first such row holding a string
               // is copied (a table has one group of spellings)
    fallback,  // a string, copied only when the rows before left the field none
    joined,    // a string copied, or an array of strings joined with ", "
    number,    // an integer or a real, into an int32 field
    flag,      // a boolean, as 1 or 0
    real,      // a real, or an integer by its low 32 bits, into a double
    other,     // read by the object reader itself
};

// One member name of an object and the field it fills. Rows are filled in
// table order, which is also the order of the allocations.
template <class T>
struct member {
    std::string_view name;
    take how;
    char *T::*text;
    int32_t T::*number;
    double T::*real;
};

template <class T>
constexpr member<T> row(std::string_view name, take how, char *T::*text) {
    return {name, how, text, nullptr, nullptr};
}
template <class T>
constexpr member<T> row(std::string_view name, take how, int32_t T::*number) {
    return {name, how, nullptr, number, nullptr};
}
template <class T>
constexpr member<T> row(std::string_view name, double T::*real) {
    return {name, take::real, nullptr, nullptr, real};
}
template <class T>
constexpr member<T> other(std::string_view name) {
    return {name, take::other, nullptr, nullptr, nullptr};
}

// The row of `name`: where the object reader finds a member it reads itself.
template <class T, size_t N>
constexpr size_t slot(const member<T> (&table)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (table[i].name == name) return i;
    return N;
}

// A name listed twice would leave its second row without a member.
template <class T, size_t N>
constexpr bool names_unique(const member<T> (&table)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (table[i].name == table[j].name) return false;
    return true;
}

// The row whose name is the n bytes at k, or the row count when none is. Each
// row's name and length are known when compiling, so this is a chain of
// length tests with a few word compares behind each match, no library call.
template <const auto &Table, size_t... I>
size_t row_of(const char *k, size_t n, std::index_sequence<I...>) noexcept {
    size_t row = sizeof...(I);
    (void)((Table[I].name.size() == n &&
            std::memcmp(k, Table[I].name.data(), Table[I].name.size()) == 0 && (row = I, true)) ||
           ...);
    return row;
}

// The members an object reader found: the first member of each name of its
// table. A slot is written only when its name is met, and `seen` tells which
// are, so finding costs nothing per absent name.
template <size_t N>
struct found_members {
    static_assert(N <= 64, "one bit per row");
    yyjson_val *slot[N];
    uint64_t seen = 0;

    yyjson_val *operator[](size_t i) const noexcept {
        return (seen >> i & 1) ? slot[i] : nullptr;
    }
};

template <const auto &Table>
using found_in = found_members<std::size(Table)>;

// One walk over the object's members; later members of a name are never read.
// The walk stops once every name is found.
template <const auto &Table, size_t N>
void find_members(yyjson_val *obj, found_members<N> &found) noexcept {
    constexpr uint64_t all = N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1;
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, i, max, key, val) {
        size_t row = row_of<Table>(unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key),
                                   std::make_index_sequence<N>());
        if (row < N && !(found.seen >> row & 1)) {
            found.slot[row] = val;
            found.seen |= uint64_t{1} << row;
            if (found.seen == all) return;
        }
    }
}

// Fills one field from the member found for row I of the table. Each row's
// rule is known when compiling, so a record's rows become straight-line code.
// -1 only when a joined text cannot be allocated.
template <const auto &Table, size_t I, class T>
int32_t fill_row(T &rec, yyjson_val *v, bool &spelled) noexcept {
    constexpr const auto &m = Table[I];
    if constexpr (m.how == take::text) {
        rec.*m.text = copy_text(v);
    } else if constexpr (m.how == take::url) {
        rec.*m.text = copy_url(v);
    } else if constexpr (m.how == take::spelling) {
        // A failed copy of the spelling that holds a string leaves the field
        // none: the other spellings are not tried.
        if (!spelled && yyjson_is_str(v)) {
            spelled = true;
            rec.*m.text = copy_text(v);
        }
    } else if constexpr (m.how == take::fallback) {
        if (!(rec.*m.text)) rec.*m.text = copy_text(v);
    } else if constexpr (m.how == take::joined) {
        return read_joined(v, rec.*m.text);
    } else if constexpr (m.how == take::number) {
        ji(v, &(rec.*m.number));
    } else if constexpr (m.how == take::flag) {
        if (yyjson_is_bool(v)) rec.*m.number = unsafe_yyjson_get_bool(v) ? 1 : 0;
    } else if constexpr (m.how == take::real) {
        rec.*m.real = number_or(v, rec.*m.real);
    }
    return 0;
}

// Fills the record from the members found, in table order; a row that fails
// stops the object. A text copy that fails leaves its field none.
template <const auto &Table, class T, size_t N, size_t... I>
int32_t fill_members(T &rec, const found_members<N> &found, std::index_sequence<I...>) noexcept {
    bool spelled = false;
    int32_t rc = 0;
    (void)(((rc = fill_row<Table, I>(rec, found[I], spelled)) == 0) && ...);
    return rc;
}

constexpr member<dv_basic> basic_members[] = {
    // The identifier's three spellings, tried in this order.
    row("imDbId", take::spelling, &dv_basic::imdb_id),
    row("IMDbId", take::spelling, &dv_basic::imdb_id),
    row("imdbId", take::spelling, &dv_basic::imdb_id),
    row("title", take::text, &dv_basic::title),
    row("tagLine", take::text, &dv_basic::tagline),
    row("plot", take::text, &dv_basic::plot),
    row("posterUrl", take::url, &dv_basic::poster_url),
    row("pictureUrl", take::url, &dv_basic::picture_url),
    row("id", take::number, &dv_basic::id),
    row("year", take::number, &dv_basic::year),
    row("duration", take::number, &dv_basic::duration),
    row("isTVShow", take::flag, &dv_basic::is_tv),
    other<dv_basic>("directors"),
    other<dv_basic>("genres"),
    other<dv_basic>("ratings"),
};
constexpr size_t basic_directors = slot(basic_members, "directors");
constexpr size_t basic_genres = slot(basic_members, "genres");
constexpr size_t basic_ratings = slot(basic_members, "ratings");

constexpr member<dv_detail> detail_members[] = {
    // The identifier's three spellings, tried in this order.
    row("imDbId", take::spelling, &dv_detail::imdb_id),
    row("IMDbId", take::spelling, &dv_detail::imdb_id),
    row("imdbId", take::spelling, &dv_detail::imdb_id),
    row("title", take::text, &dv_detail::title),
    row("originalTitle", take::text, &dv_detail::original_title),
    row("tagLine", take::text, &dv_detail::tagline),
    row("plot", take::text, &dv_detail::plot),
    row("posterUrl", take::url, &dv_detail::poster_url),
    row("pictureUrl", take::url, &dv_detail::picture_url),
    row("titleType", take::text, &dv_detail::title_type),
    row("trailerUrl", take::text, &dv_detail::trailer_url),
    row("extension1", take::text, &dv_detail::extension1),
    row("logoBase64", take::text, &dv_detail::logo_base64),
    row("genres", take::joined, &dv_detail::genres),
    row("directors", take::joined, &dv_detail::directors),
    row("id", take::number, &dv_detail::id),
    row("startYear", take::number, &dv_detail::start_year),
    row("endYear", take::number, &dv_detail::end_year),
    row("runtimeMinutes", take::number, &dv_detail::runtime),
    row("isTVShow", take::flag, &dv_detail::is_tv),
    row("imDbRating", &dv_detail::imdb_rating),
    other<dv_detail>("casts"),
    other<dv_detail>("relatedIMDbIds"),
    other<dv_detail>("pictures"),
    other<dv_detail>("watchProviders"),
    other<dv_detail>("videos"),
};
constexpr size_t detail_casts = slot(detail_members, "casts");
constexpr size_t detail_related = slot(detail_members, "relatedIMDbIds");
constexpr size_t detail_pictures = slot(detail_members, "pictures");
constexpr size_t detail_providers = slot(detail_members, "watchProviders");
constexpr size_t detail_videos = slot(detail_members, "videos");

constexpr member<dv_cast> cast_members[] = {
    row("name", take::text, &dv_cast::name),
    row("idOrName", take::text, &dv_cast::id),
    row("poster", take::text, &dv_cast::poster),
    row("characterOrRole", take::text, &dv_cast::role),
    row("birthday", take::text, &dv_cast::birthday),
};
constexpr member<dv_picture> picture_members[] = {
    row("language", take::text, &dv_picture::lang),
    row("url", take::text, &dv_picture::url),
    row("width", take::number, &dv_picture::w),
    row("height", take::number, &dv_picture::h),
};
constexpr member<dv_provider> provider_members[] = {
    row("countryCode", take::text, &dv_provider::country),
    row("providerId", take::text, &dv_provider::provider_id),
    row("providerName", take::text, &dv_provider::name),
    row("logoUrl", take::text, &dv_provider::logo),
    row("myProperty", take::fallback, &dv_provider::logo),
    row("watchType", take::text, &dv_provider::type),
    row("displayPriority", take::number, &dv_provider::display_priority),
};
constexpr member<dv_video> video_members[] = {
    row("id", take::text, &dv_video::id),
    row("key", take::text, &dv_video::key),
    row("name", take::text, &dv_video::name),
    row("site", take::text, &dv_video::site),
    row("type", take::text, &dv_video::type),
    row("iso_639_1", take::text, &dv_video::lang),
    row("iso_3166_1", take::text, &dv_video::region),
    row("size", take::number, &dv_video::size),
};

// Each item field has a second name, read when the first leaves it none.
constexpr member<dv_trans_item> item_members[] = {
    row("title", take::text, &dv_trans_item::title),
    row("Title", take::fallback, &dv_trans_item::title),
    row("tagLine", take::text, &dv_trans_item::tagline),
    row("TagLine", take::fallback, &dv_trans_item::tagline),
    row("plot", take::text, &dv_trans_item::plot),
    row("Plot", take::fallback, &dv_trans_item::plot),
    row("directors", take::text, &dv_trans_item::directors),
    row("Directors", take::fallback, &dv_trans_item::directors),
    row("actors", take::text, &dv_trans_item::actors),
    row("Actors", take::fallback, &dv_trans_item::actors),
    row("iso_639_1", take::text, &dv_trans_item::lang),
    row("ISO_639_1", take::fallback, &dv_trans_item::lang),
    row("iso_3166_1", take::text, &dv_trans_item::region),
    row("ISO_3166_1", take::fallback, &dv_trans_item::region),
};
constexpr member<dv_trans> trans_members[] = {
    // The identifier's three spellings, tried in this order.
    row("imDbId", take::spelling, &dv_trans::imdb_id),
    row("IMDbId", take::spelling, &dv_trans::imdb_id),
    row("imdbId", take::spelling, &dv_trans::imdb_id),
    other<dv_trans>("items"),
    other<dv_trans>("Items"),
};
constexpr size_t trans_items = slot(trans_members, "items");
constexpr size_t trans_items_alt = slot(trans_members, "Items");

static_assert(names_unique(basic_members) && names_unique(detail_members) &&
                  names_unique(cast_members) && names_unique(picture_members) &&
                  names_unique(provider_members) && names_unique(video_members) &&
                  names_unique(item_members) && names_unique(trans_members),
              "one row per member name");
constexpr size_t basic_rows = std::size(basic_members);
constexpr size_t detail_rows = std::size(detail_members);
constexpr size_t trans_rows = std::size(trans_members);
static_assert(basic_directors < basic_rows && basic_genres < basic_rows &&
                  basic_ratings < basic_rows && detail_casts < detail_rows &&
                  detail_related < detail_rows && detail_pictures < detail_rows &&
                  detail_providers < detail_rows && detail_videos < detail_rows &&
                  trans_items < trans_rows && trans_items_alt < trans_rows,
              "every member read by hand has a row");

// Reads one object into rec with its table: -1 when a joined text cannot be
// allocated. `found` keeps the members the caller reads itself.
template <const auto &Table, class T, size_t N>
int32_t read_members(yyjson_val *obj, T &rec, found_members<N> &found) noexcept {
    static_assert(N == std::size(Table), "one slot per row");
    find_members<Table>(obj, found);
    return fill_members<Table>(rec, found, std::make_index_sequence<N>());
}

// ---- lists ------------------------------------------------------------------

// The string elements of an array, one slot allocated per element. An empty
// array (or a non-array) leaves none; an array without strings leaves the
// block with count 0. -1 when the block cannot be allocated.
int32_t read_str_list(yyjson_val *arr, char **&list, uint64_t &count) noexcept {
    size_t n = yyjson_arr_size(arr);
    if (n == 0) return 0;
    list = dvm::alloc_zeroed<char *>(n);
    if (!list) return -1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (yyjson_is_str(el)) list[count++] = copy_text(el);
    }
    return 0;
}

// One entry per object element of the array, also for an empty object; other
// elements are skipped. The block is stored before it is tested, so a failure
// leaves none and 0.
template <const auto &Table, class T>
int32_t read_entries(yyjson_val *arr, T *&list, uint64_t &count) noexcept {
    size_t n = yyjson_arr_size(arr);
    if (n == 0) return 0;
    list = dvm::alloc_zeroed<T>(n);
    if (!list) return -1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (!yyjson_is_obj(el)) continue;
        // Entry tables hold no joined rows, so an entry cannot fail.
        found_in<Table> found;
        read_members<Table>(el, list[count++], found);
    }
    return 0;
}

// Splits a genre text at commas, trimming blanks (spaces only) around each
// segment. A comma at the very end adds no segment. -1 when memory runs out;
// nothing is left behind then.
int32_t split_genres(const char *s, size_t len, char **&out, uint64_t &out_count) noexcept {
    char **list = nullptr;
    uint64_t cap = 0, count = 0;
    if (!dvm::grow(list, cap, 1, 4)) return -1;
    const char *p = s;
    const char *const last = s + len;
    for (;;) {
        while (p < last && *p == ' ') ++p;
        const char *end = p;
        while (end < last && *end != ',') ++end;
        const char *stop = end;
        while (stop > p && stop[-1] == ' ') --stop;
        if (count == cap && !dvm::grow(list, cap, count + 1, 4)) {
            for (uint64_t i = 0; i < count; ++i) std::free(list[i]);
            std::free(list);
            return -1;
        }
        list[count++] = dvm::copy_bytes(p, static_cast<size_t>(stop - p));
        if (end == last || end + 1 == last) break;
        p = end + 1;
    }
    out = list;
    out_count = count;
    return 0;
}

int32_t read_basic_directors(yyjson_val *v, dv_basic *r) noexcept {
    if (yyjson_is_arr(v)) return read_str_list(v, r->directors, r->directors_count);
    if (!yyjson_is_str(v)) return 0;
    r->directors = dvm::alloc_zeroed<char *>(1);
    if (!r->directors) return -1;
    r->directors[0] = copy_text(v);
    r->directors_count = 1;
    return 0;
}

int32_t read_basic_genres(yyjson_val *v, dv_basic *r) noexcept {
    if (yyjson_is_arr(v)) return read_str_list(v, r->genres, r->genres_count);
    if (!yyjson_is_str(v)) return 0;
    size_t len = text_len(v);
    if (len == 0) return 0;
    return split_genres(unsafe_yyjson_get_str(v), len, r->genres, r->genres_count);
}

// One rating per member of the "ratings" object, in member order; a value
// that is not a number reads 0.
int32_t read_ratings(yyjson_val *ratings, dv_basic *r) noexcept {
    if (!yyjson_is_obj(ratings)) return 0;
    r->ratings = dvm::alloc_zeroed<dv_rating>(yyjson_obj_size(ratings));
    if (!r->ratings) return -1;
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(ratings, i, max, key, val) {
        dv_rating &entry = r->ratings[r->ratings_count++];
        entry.source = copy_text(key);
        entry.value = number_or(val, 0.0);
    }
    return 0;
}

using detail_found = found_in<detail_members>;

// The related ids are read also when there is no cast.
int32_t read_cast_section(const detail_found &m, dv_detail *r) noexcept {
    if (read_entries<cast_members>(m[detail_casts], r->cast, r->cast_count) != 0) return -1;
    return read_str_list(m[detail_related], r->related, r->related_count);
}

int32_t read_pictures(const detail_found &m, dv_detail *r) noexcept {
    return read_entries<picture_members>(m[detail_pictures], r->pictures, r->picture_count);
}

int32_t read_providers(const detail_found &m, dv_detail *r) noexcept {
    return read_entries<provider_members>(m[detail_providers], r->providers, r->provider_count);
}

int32_t read_videos(const detail_found &m, dv_detail *r) noexcept {
    return read_entries<video_members>(m[detail_videos], r->videos, r->video_count);
}

// ---- document readers shared by basic and detail records --------------------

// A rejected element is released and its slot reused, so the filled records
// stay contiguous; null elements are skipped without a try.
template <class R>
int32_t read_record_array(yyjson_val *root, R **out_records, uint64_t *out_count,
                          uint32_t mask) noexcept {
    using K = dvm::record_kind<R>;
    if (!yyjson_is_arr(root)) {
        if (yyjson_is_null(root)) return DVMOVIE_EEMPTY;
        dv_set_err("expected JSON array");
        return DVMOVIE_EBADANSWER;
    }
    size_t n = yyjson_arr_size(root);
    R *records = dvm::alloc_zeroed<R>(n);
    if (!records) return DVMOVIE_ENOMEM;
    *out_records = records;
    uint64_t filled = 0;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(root, i, max, el) {
        if (yyjson_is_null(el)) continue;
        if (K::read_object(el, &records[filled], mask) == 0)
            ++filled;
        else
            K::release(&records[filled]);
    }
    *out_count = filled;
    return filled > 0 ? DVMOVIE_OK : DVMOVIE_EEMPTY;
}

template <class R>
int32_t read_record_doc(const char *body, uint64_t length, R **out_records, uint64_t *out_count,
                        int32_t array_expected, uint32_t mask) noexcept {
    using K = dvm::record_kind<R>;
    *out_records = nullptr;
    *out_count = 0;
    doc_ptr doc;
    if (int32_t rc = read_doc(body, length, doc)) return rc;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (array_expected || yyjson_is_arr(root))
        return read_record_array(root, out_records, out_count, mask);
    if (yyjson_is_null(root)) return DVMOVIE_EEMPTY;
    if (!yyjson_is_obj(root)) {
        dv_set_err("unexpected JSON root type");
        return DVMOVIE_EBADANSWER;
    }
    dvm::unique_block<R> record(dvm::alloc_zeroed<R>(1));
    if (!record) return DVMOVIE_ENOMEM;
    if (K::read_object(root, record.get(), mask) != 0) {
        K::release(record.get());
        dv_set_err("%s", K::rejected);
        return DVMOVIE_EBADANSWER;
    }
    // A title answer without identifier and title is no record; inside an
    // array such records are kept.
    if (!record->imdb_id && !record->title) {
        K::release(record.get());
        return DVMOVIE_EEMPTY;
    }
    *out_records = record.release();
    *out_count = 1;
    return DVMOVIE_OK;
}

// ---- translations -----------------------------------------------------------

void read_trans_set(yyjson_val *obj, dv_trans *set) noexcept {
    found_in<trans_members> found;
    read_members<trans_members>(obj, *set, found);
    // "Items" counts only when there is no "items" member at all: an "items"
    // that holds null or a number means no items.
    yyjson_val *items = found[trans_items] ? found[trans_items] : found[trans_items_alt];
    if (!yyjson_is_arr(items)) return;
    // Out of memory here costs this set its items, not the answer.
    set->items = dvm::alloc_zeroed<dv_trans_item>(yyjson_arr_size(items));
    if (!set->items) return;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(items, i, max, el) {
        if (!yyjson_is_obj(el)) continue;
        found_in<item_members> item;
        read_members<item_members>(el, set->items[set->items_count++], item);
    }
}

}  // namespace

extern "C" {

DVMOVIE_API int32_t dv_parse_basic_obj(yyjson_val *value, dv_basic *record) {
    dvm::basic_kind::reset(record);
    if (!value || !yyjson_is_obj(value)) return -1;
    found_in<basic_members> found;
    // The basic table holds no joined rows.
    read_members<basic_members>(value, *record, found);
    if (read_basic_directors(found[basic_directors], record) != 0 ||
        read_basic_genres(found[basic_genres], record) != 0 ||
        read_ratings(found[basic_ratings], record) != 0)
        return -1;
    return 0;
}

DVMOVIE_API int32_t dv_parse_detail_obj(yyjson_val *value, dv_detail *record, uint32_t mask) {
    dvm::detail_kind::reset(record);
    if (!value || !yyjson_is_obj(value)) return -1;
    if (mask == 0) mask = DV_DETAIL_ALL;
    detail_found found;
    if (read_members<detail_members>(value, *record, found) != 0) return -1;
    static constexpr struct {
        uint32_t bit;
        int32_t (*read)(const detail_found &, dv_detail *) noexcept;
    } sections[] = {{DV_DETAIL_CAST, read_cast_section},
                    {DV_DETAIL_PICTURES, read_pictures},
                    {DV_DETAIL_PROVIDERS, read_providers},
                    {DV_DETAIL_VIDEOS, read_videos}};
    // A section left out of the mask is not read and allocates nothing; a
    // failing one leaves the earlier ones filled.
    for (const auto &s : sections)
        if ((mask & s.bit) && s.read(found, record) != 0) return -1;
    return 0;
}

DVMOVIE_API int32_t dv_parse_basic_doc(const char *body, uint64_t length, dv_basic **out_records,
                                       uint64_t *out_count, int32_t array_expected) {
    return read_record_doc(body, length, out_records, out_count, array_expected, 0);
}

DVMOVIE_API int32_t dv_parse_detail_doc(const char *body, uint64_t length,
                                        dv_detail **out_records, uint64_t *out_count,
                                        int32_t array_expected, uint32_t mask) {
    return read_record_doc(body, length, out_records, out_count, array_expected, mask);
}

DVMOVIE_API int32_t dv_parse_trans_doc(const char *body, uint64_t length, dv_trans **out_records,
                                       uint64_t *out_count) {
    *out_records = nullptr;
    *out_count = 0;
    doc_ptr doc;
    if (int32_t rc = read_doc(body, length, doc)) return rc;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (yyjson_is_null(root)) return DVMOVIE_EEMPTY;
    // An object root gets a block but is not read as a title.
    if (!yyjson_is_arr(root) && !yyjson_is_obj(root)) {
        dv_set_err("expected translations array");
        return DVMOVIE_EBADANSWER;
    }
    size_t n = yyjson_is_arr(root) ? yyjson_arr_size(root) : 1;
    dv_trans *sets = dvm::alloc_zeroed<dv_trans>(n);
    if (!sets) return DVMOVIE_ENOMEM;
    *out_records = sets;
    uint64_t filled = 0;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(root, i, max, el) {
        if (yyjson_is_obj(el)) read_trans_set(el, &sets[filled++]);
    }
    *out_count = filled;
    return filled > 0 ? DVMOVIE_OK : DVMOVIE_EEMPTY;
}

}  // extern "C"
