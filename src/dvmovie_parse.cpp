// Readers: the service's JSON answers into basic records, detail records and
// translation sets. Outside input ends here, so every path gives a result code
// and leaves no block unowned.
#include "dvmovie_internal.h"

#include <yyjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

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
const char *str_at(yyjson_val *obj, const char *name) noexcept {
    return yyjson_get_str(yyjson_obj_get(obj, name));
}

char *copy_member(yyjson_val *obj, const char *name) noexcept {
    return dv_strdup(str_at(obj, name));
}

// The first of the identifier's three spellings that holds a string, even an
// empty one. A copy that fails leaves none; the other spellings are not tried.
char *copy_imdb_id(yyjson_val *obj) noexcept {
    for (const char *name : {"imDbId", "IMDbId", "imdbId"})
        if (const char *s = str_at(obj, name)) return dv_strdup(s);
    return nullptr;
}

// The service writes "N/A" (or "n/a") for a picture it does not have: that
// reads as an empty text, distinct from an absent member.
char *copy_url(yyjson_val *obj, const char *name) noexcept {
    const char *s = str_at(obj, name);
    if (!s) return nullptr;
    std::string_view v(s);
    return dv_strdup(v == "N/A" || v == "n/a" ? "" : s);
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

// Integer member into an int32 field; anything but a number leaves the field.
void ji(yyjson_val *obj, const char *name, int32_t *out) noexcept {
    if (!obj || !name || !yyjson_is_obj(obj) || yyjson_obj_size(obj) == 0) return;
    yyjson_val *v = yyjson_obj_getn(obj, name, std::strlen(name));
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

void read_tv_flag(yyjson_val *obj, int32_t &out) noexcept {
    yyjson_val *v = yyjson_obj_get(obj, "isTVShow");
    if (yyjson_is_bool(v)) out = yyjson_get_bool(v) ? 1 : 0;
}

// ---- member tables ----------------------------------------------------------

// A text member: `alt` is read when `name` leaves the field none (absent, not
// a string, or its copy ran out of memory).
template <class T>
struct text_member {
    const char *name;
    char *T::*field;
    const char *alt;
};

template <class T>
struct int_member {
    const char *name;
    int32_t T::*field;
};

template <class T, size_t N>
void read_texts(yyjson_val *obj, T &rec, const text_member<T> (&members)[N]) noexcept {
    for (const auto &m : members) {
        rec.*m.field = copy_member(obj, m.name);
        if (!(rec.*m.field) && m.alt) rec.*m.field = copy_member(obj, m.alt);
    }
}

template <class T, size_t N>
void read_urls(yyjson_val *obj, T &rec, const text_member<T> (&members)[N]) noexcept {
    for (const auto &m : members) rec.*m.field = copy_url(obj, m.name);
}

template <class T, size_t N>
void read_ints(yyjson_val *obj, T &rec, const int_member<T> (&members)[N]) noexcept {
    for (const auto &m : members) ji(obj, m.name, &(rec.*m.field));
}

constexpr text_member<dv_basic> basic_texts[] = {
    {"title", &dv_basic::title, nullptr},
    {"tagLine", &dv_basic::tagline, nullptr},
    {"plot", &dv_basic::plot, nullptr},
};
constexpr text_member<dv_basic> basic_urls[] = {
    {"posterUrl", &dv_basic::poster_url, nullptr},
    {"pictureUrl", &dv_basic::picture_url, nullptr},
};
constexpr int_member<dv_basic> basic_ints[] = {
    {"id", &dv_basic::id}, {"year", &dv_basic::year}, {"duration", &dv_basic::duration}};

constexpr text_member<dv_detail> detail_titles[] = {
    {"title", &dv_detail::title, nullptr},
    {"originalTitle", &dv_detail::original_title, nullptr},
    {"tagLine", &dv_detail::tagline, nullptr},
    {"plot", &dv_detail::plot, nullptr},
};
constexpr text_member<dv_detail> detail_urls[] = {
    {"posterUrl", &dv_detail::poster_url, nullptr},
    {"pictureUrl", &dv_detail::picture_url, nullptr},
};
constexpr text_member<dv_detail> detail_texts[] = {
    {"titleType", &dv_detail::title_type, nullptr},
    {"trailerUrl", &dv_detail::trailer_url, nullptr},
    {"extension1", &dv_detail::extension1, nullptr},
    {"logoBase64", &dv_detail::logo_base64, nullptr},
};
constexpr int_member<dv_detail> detail_ints[] = {{"id", &dv_detail::id},
                                                 {"startYear", &dv_detail::start_year},
                                                 {"endYear", &dv_detail::end_year},
                                                 {"runtimeMinutes", &dv_detail::runtime}};

constexpr text_member<dv_cast> cast_texts[] = {
    {"name", &dv_cast::name, nullptr},
    {"idOrName", &dv_cast::id, nullptr},
    {"poster", &dv_cast::poster, nullptr},
    {"characterOrRole", &dv_cast::role, nullptr},
    {"birthday", &dv_cast::birthday, nullptr},
};
constexpr text_member<dv_picture> picture_texts[] = {
    {"language", &dv_picture::lang, nullptr},
    {"url", &dv_picture::url, nullptr},
};
constexpr int_member<dv_picture> picture_ints[] = {{"width", &dv_picture::w},
                                                   {"height", &dv_picture::h}};
constexpr text_member<dv_provider> provider_texts[] = {
    {"countryCode", &dv_provider::country, nullptr},
    {"providerId", &dv_provider::provider_id, nullptr},
    {"providerName", &dv_provider::name, nullptr},
    {"logoUrl", &dv_provider::logo, "myProperty"},
    {"watchType", &dv_provider::type, nullptr},
};
constexpr int_member<dv_provider> provider_ints[] = {
    {"displayPriority", &dv_provider::display_priority}};
constexpr text_member<dv_video> video_texts[] = {
    {"id", &dv_video::id, nullptr},         {"key", &dv_video::key, nullptr},
    {"name", &dv_video::name, nullptr},     {"site", &dv_video::site, nullptr},
    {"type", &dv_video::type, nullptr},     {"iso_639_1", &dv_video::lang, nullptr},
    {"iso_3166_1", &dv_video::region, nullptr},
};
constexpr int_member<dv_video> video_ints[] = {{"size", &dv_video::size}};

constexpr text_member<dv_trans_item> item_texts[] = {
    {"title", &dv_trans_item::title, "Title"},
    {"tagLine", &dv_trans_item::tagline, "TagLine"},
    {"plot", &dv_trans_item::plot, "Plot"},
    {"directors", &dv_trans_item::directors, "Directors"},
    {"actors", &dv_trans_item::actors, "Actors"},
    {"iso_639_1", &dv_trans_item::lang, "ISO_639_1"},
    {"iso_3166_1", &dv_trans_item::region, "ISO_3166_1"},
};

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
        if (const char *s = yyjson_get_str(el)) list[count++] = dv_strdup(s);
    }
    return 0;
}

// One entry per object element of the array member `name`, also for an empty
// object; other elements are skipped. The block is stored before it is
// tested, so a failure leaves none and 0.
template <class T, class Fill>
int32_t read_entries(yyjson_val *obj, const char *name, T *&list, uint64_t &count,
                     Fill fill) noexcept {
    yyjson_val *arr = yyjson_obj_get(obj, name);
    size_t n = yyjson_arr_size(arr);
    if (n == 0) return 0;
    list = dvm::alloc_zeroed<T>(n);
    if (!list) return -1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (yyjson_is_obj(el)) fill(el, list[count++]);
    }
    return 0;
}

// Splits a genre text at commas, trimming blanks (spaces only) around each
// segment. A comma at the very end adds no segment. -1 when memory runs out;
// nothing is left behind then.
int32_t split_genres(const char *s, char **&out, uint64_t &out_count) noexcept {
    char **list = nullptr;
    uint64_t cap = 0, count = 0;
    if (!dvm::grow(list, cap, 1, 4)) return -1;
    const char *p = s;
    for (;;) {
        while (*p == ' ') ++p;
        const char *comma = std::strchr(p, ',');
        const char *end = comma ? comma : p + std::strlen(p);
        const char *stop = end;
        while (stop > p && stop[-1] == ' ') --stop;
        if (count == cap && !dvm::grow(list, cap, count + 1, 4)) {
            for (uint64_t i = 0; i < count; ++i) std::free(list[i]);
            std::free(list);
            return -1;
        }
        list[count++] = dv_strndup(p, static_cast<uint64_t>(stop - p));
        if (!comma || comma[1] == '\0') break;
        p = comma + 1;
    }
    out = list;
    out_count = count;
    return 0;
}

// A list of names joined with ", " into one text; elements that are not
// strings are skipped, and the separator goes only after a non-empty start.
// An array without strings gives an empty text. nullptr when memory runs out.
char *join_names(yyjson_val *arr) noexcept {
    size_t size = 1;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        if (const char *s = yyjson_get_str(el)) size += std::strlen(s) + 2;
    }
    char *text = static_cast<char *>(std::malloc(size));
    if (!text) return nullptr;
    size_t len = 0;
    yyjson_arr_foreach(arr, i, max, el) {
        const char *s = yyjson_get_str(el);
        if (!s) continue;
        if (len > 0) {
            std::memcpy(text + len, ", ", 2);
            len += 2;
        }
        size_t n = std::strlen(s);
        std::memcpy(text + len, s, n);
        len += n;
    }
    text[len] = '\0';
    return text;
}

// "genres" and "directors" of a detail record: a string as it is, a list
// joined. -1 only when the joined text cannot be allocated.
int32_t read_joined(yyjson_val *obj, const char *name, char *&out) noexcept {
    yyjson_val *v = yyjson_obj_get(obj, name);
    if (yyjson_is_str(v)) {
        out = dv_strdup(yyjson_get_str(v));
    } else if (yyjson_is_arr(v)) {
        out = join_names(v);
        if (!out) return -1;
    }
    return 0;
}

int32_t read_basic_directors(yyjson_val *obj, dv_basic *r) noexcept {
    yyjson_val *v = yyjson_obj_get(obj, "directors");
    if (yyjson_is_arr(v)) return read_str_list(v, r->directors, r->directors_count);
    if (!yyjson_is_str(v)) return 0;
    r->directors = dvm::alloc_zeroed<char *>(1);
    if (!r->directors) return -1;
    r->directors[0] = dv_strdup(yyjson_get_str(v));
    r->directors_count = 1;
    return 0;
}

int32_t read_basic_genres(yyjson_val *obj, dv_basic *r) noexcept {
    yyjson_val *v = yyjson_obj_get(obj, "genres");
    if (yyjson_is_arr(v)) return read_str_list(v, r->genres, r->genres_count);
    const char *s = yyjson_get_str(v);
    if (!s || *s == '\0') return 0;
    return split_genres(s, r->genres, r->genres_count);
}

// One rating per member of the "ratings" object, in member order; a value
// that is not a number reads 0.
int32_t read_ratings(yyjson_val *obj, dv_basic *r) noexcept {
    yyjson_val *ratings = yyjson_obj_get(obj, "ratings");
    if (!yyjson_is_obj(ratings)) return 0;
    r->ratings = dvm::alloc_zeroed<dv_rating>(yyjson_obj_size(ratings));
    if (!r->ratings) return -1;
    size_t i, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(ratings, i, max, key, val) {
        dv_rating &entry = r->ratings[r->ratings_count++];
        entry.source = dv_strdup(yyjson_get_str(key));
        entry.value = number_or(val, 0.0);
    }
    return 0;
}

// The related ids are read also when there is no cast.
int32_t read_cast_section(yyjson_val *obj, dv_detail *r) noexcept {
    auto fill = [](yyjson_val *el, dv_cast &c) { read_texts(el, c, cast_texts); };
    if (read_entries(obj, "casts", r->cast, r->cast_count, fill) != 0) return -1;
    return read_str_list(yyjson_obj_get(obj, "relatedIMDbIds"), r->related, r->related_count);
}

int32_t read_pictures(yyjson_val *obj, dv_detail *r) noexcept {
    auto fill = [](yyjson_val *el, dv_picture &p) {
        read_texts(el, p, picture_texts);
        read_ints(el, p, picture_ints);
    };
    return read_entries(obj, "pictures", r->pictures, r->picture_count, fill);
}

int32_t read_providers(yyjson_val *obj, dv_detail *r) noexcept {
    auto fill = [](yyjson_val *el, dv_provider &p) {
        read_texts(el, p, provider_texts);
        read_ints(el, p, provider_ints);
    };
    return read_entries(obj, "watchProviders", r->providers, r->provider_count, fill);
}

int32_t read_videos(yyjson_val *obj, dv_detail *r) noexcept {
    auto fill = [](yyjson_val *el, dv_video &v) {
        read_texts(el, v, video_texts);
        read_ints(el, v, video_ints);
    };
    return read_entries(obj, "videos", r->videos, r->video_count, fill);
}

// ---- document readers shared by basic and detail records --------------------

template <class R>
struct record_kind;

template <>
struct record_kind<dv_basic> {
    static int32_t fill(yyjson_val *v, dv_basic *r, uint32_t) noexcept {
        return dv_parse_basic_obj(v, r);
    }
    static void release(dv_basic *r) noexcept { dv_free_basic(r); }
    static constexpr const char *rejected = "basic object parse failed";
};

template <>
struct record_kind<dv_detail> {
    static int32_t fill(yyjson_val *v, dv_detail *r, uint32_t mask) noexcept {
        return dv_parse_detail_obj(v, r, mask);
    }
    static void release(dv_detail *r) noexcept { dv_free_detail(r); }
    static constexpr const char *rejected = "detail object parse failed";
};

// A rejected element is released and its slot reused, so the filled records
// stay contiguous; null elements are skipped without a try.
template <class R>
int32_t read_record_array(yyjson_val *root, R **out_records, uint64_t *out_count,
                          uint32_t mask) noexcept {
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
        if (record_kind<R>::fill(el, &records[filled], mask) == 0)
            ++filled;
        else
            record_kind<R>::release(&records[filled]);
    }
    *out_count = filled;
    return filled > 0 ? DVMOVIE_OK : DVMOVIE_EEMPTY;
}

template <class R>
int32_t read_record_doc(const char *body, uint64_t length, R **out_records, uint64_t *out_count,
                        int32_t array_expected, uint32_t mask) noexcept {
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
    if (record_kind<R>::fill(root, record.get(), mask) != 0) {
        record_kind<R>::release(record.get());
        dv_set_err("%s", record_kind<R>::rejected);
        return DVMOVIE_EBADANSWER;
    }
    // A title answer without identifier and title is no record; inside an
    // array such records are kept.
    if (!record->imdb_id && !record->title) {
        record_kind<R>::release(record.get());
        return DVMOVIE_EEMPTY;
    }
    *out_records = record.release();
    *out_count = 1;
    return DVMOVIE_OK;
}

// ---- translations -----------------------------------------------------------

void read_trans_set(yyjson_val *obj, dv_trans *set) noexcept {
    set->imdb_id = copy_imdb_id(obj);
    // "Items" counts only when there is no "items" member at all: an "items"
    // that holds null or a number means no items.
    yyjson_val *items = yyjson_obj_get(obj, "items");
    if (!items) items = yyjson_obj_get(obj, "Items");
    if (!yyjson_is_arr(items)) return;
    // Out of memory here costs this set its items, not the answer.
    set->items = dvm::alloc_zeroed<dv_trans_item>(yyjson_arr_size(items));
    if (!set->items) return;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(items, i, max, el) {
        if (yyjson_is_obj(el)) read_texts(el, set->items[set->items_count++], item_texts);
    }
}

}  // namespace

extern "C" {

DVMOVIE_API int32_t dv_parse_basic_obj(yyjson_val *value, dv_basic *record) {
    dvm::reset_basic(record);
    if (!value || !yyjson_is_obj(value)) return -1;
    record->imdb_id = copy_imdb_id(value);
    read_texts(value, *record, basic_texts);
    read_urls(value, *record, basic_urls);
    read_ints(value, *record, basic_ints);
    read_tv_flag(value, record->is_tv);
    if (read_basic_directors(value, record) != 0 || read_basic_genres(value, record) != 0 ||
        read_ratings(value, record) != 0)
        return -1;
    return 0;
}

DVMOVIE_API int32_t dv_parse_detail_obj(yyjson_val *value, dv_detail *record, uint32_t mask) {
    dvm::reset_detail(record);
    if (!value || !yyjson_is_obj(value)) return -1;
    if (mask == 0) mask = DV_DETAIL_ALL;
    record->imdb_id = copy_imdb_id(value);
    read_texts(value, *record, detail_titles);
    read_urls(value, *record, detail_urls);
    read_texts(value, *record, detail_texts);
    if (read_joined(value, "genres", record->genres) != 0 ||
        read_joined(value, "directors", record->directors) != 0)
        return -1;
    read_ints(value, *record, detail_ints);
    read_tv_flag(value, record->is_tv);
    record->imdb_rating = number_or(yyjson_obj_get(value, "imDbRating"), record->imdb_rating);
    static constexpr struct {
        uint32_t bit;
        int32_t (*read)(yyjson_val *, dv_detail *) noexcept;
    } sections[] = {{DV_DETAIL_CAST, read_cast_section},
                    {DV_DETAIL_PICTURES, read_pictures},
                    {DV_DETAIL_PROVIDERS, read_providers},
                    {DV_DETAIL_VIDEOS, read_videos}};
    // A section left out of the mask is not even looked up; a failing one
    // leaves the earlier ones filled.
    for (const auto &s : sections)
        if ((mask & s.bit) && s.read(value, record) != 0) return -1;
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
