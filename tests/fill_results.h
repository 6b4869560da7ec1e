// Test helpers for the result lists and the cache: sample records, and
// appending to g_dv's lists directly (the library's own append functions are
// private to it). Records are plain public structs, so tests lay them out here
// and copy them in with the exported copy functions.
#pragma once

#include "dvmovie.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace dvt {

// A record in its reset state (-1 for absent numbers, NaN rating, all none).
inline dv_basic blank_basic() {
    // The record is zeroed first so that the library's free function sees null pointers and zero
    // counts rather than leftover stack bytes; what that function leaves behind is the reset
    // state.
    dv_basic r{};
    dv_free_basic(&r);
    return r;
}
inline dv_detail blank_detail() {
    dv_detail r{};
    dv_free_detail(&r);
    return r;
}

// Owns the texts and arrays that the records built from it point to.
class RecordStore {
public:
    // The returned pointer stays good for the store's lifetime: push_back on a deque does not move
    // existing elements, so even a short text kept inside its std::string object stays put. The
    // pointer belongs to the store and must never reach free().
    char *text(std::string s) {
        texts_.push_back(std::move(s));
        return &texts_.back()[0];
    }
    // Copies the elements as raw bytes, so T must be a plain struct or pointer. Only the array
    // itself is duplicated; pointers inside the elements still lead to texts held by this store.
    template <class T>
    T *array(std::vector<T> v) {
        auto &blk = blocks_.emplace_back(v.size() * sizeof(T));
        std::memcpy(blk.data(), v.data(), blk.size());
        return reinterpret_cast<T *>(blk.data());
    }
    // A null entry stays null in the resulting array, and every other string is copied, so the
    // caller's strings need not outlive the call.
    char **texts(const std::vector<const char *> &v) {
        std::vector<char *> out;
        for (const char *s : v) out.push_back(s ? text(s) : nullptr);
        return array(out);
    }

    // Every text distinct and tagged with n, every list two entries long.
    dv_basic basic(int n) {
        // With n = 3 the prefix is "b3.", which gives the title "b3.title", the imdb_id "tt1003",
        // id 103 and year 1993.
        std::string t = "b" + std::to_string(n) + ".";
        dv_basic r = blank_basic();
        r.imdb_id = text("tt" + std::to_string(1000 + n));
        r.title = text(t + "title");
        r.tagline = text(t + "tagline");
        r.plot = text(t + "plot");
        r.poster_url = text(t + "poster");
        r.picture_url = text(t + "picture");
        r.id = 100 + n;
        r.year = 1990 + n;
        r.duration = 90 + n;
        // Odd n makes a TV record and even n a film, so two neighbouring values of n cover both.
        r.is_tv = n % 2;
        // The temporary strings behind c_str() live until the end of the full expression, and
        // texts() has copied them by then.
        r.directors = texts({(t + "dir0").c_str(), (t + "dir1").c_str()});
        r.directors_count = 2;
        // Three genres stand against two directors and two ratings, so a count taken from the
        // wrong list changes the tokens.
        r.genres = texts({(t + "genre0").c_str(), (t + "genre1").c_str(), (t + "genre2").c_str()});
        r.genres_count = 3;
        // Halves and quarters are exact in binary, so the values print without rounding: n = 1
        // gives 2.5 and 8.25.
        r.ratings = array<dv_rating>({{text(t + "src0"), 1.5 + n}, {text(t + "src1"), 7.25 + n}});
        r.ratings_count = 2;
        return r;
    }

    dv_detail detail(int n) {
        std::string t = "d" + std::to_string(n) + ".";
        dv_detail r = blank_detail();
        // Member pointers let one loop fill all the plain text fields. This table and names run in
        // parallel, so a field added to one needs an entry at the same position in the other.
        char *dv_detail::*fields[] = {&dv_detail::title,       &dv_detail::original_title,
                                      &dv_detail::tagline,     &dv_detail::plot,
                                      &dv_detail::poster_url,  &dv_detail::picture_url,
                                      &dv_detail::title_type,  &dv_detail::genres,
                                      &dv_detail::directors,   &dv_detail::trailer_url,
                                      &dv_detail::extension1,  &dv_detail::logo_base64};
        const char *names[] = {"title",   "original", "tagline",  "plot",    "poster", "picture",
                               "type",    "genres",   "directors", "trailer", "ext1",   "logo"};
        for (size_t k = 0; k < sizeof fields / sizeof fields[0]; ++k)
            r.*fields[k] = text(t + names[k]);
        r.imdb_id = text("tt" + std::to_string(2000 + n));
        r.id = 200 + n;
        r.start_year = 1980 + n;
        r.end_year = 1985 + n;
        r.runtime = 60 + n;
        r.is_tv = 1;
        r.imdb_rating = 6.5 + n;
        std::vector<dv_cast> cast;
        std::vector<dv_picture> pics;
        std::vector<dv_provider> provs;
        std::vector<dv_video> vids;
        // Each pass tags its texts with record and entry: n = 4 and k = 1 give "d4.1.cname". The
        // numbers move with k as well, so swapped entries are noticed.
        for (int k = 0; k < 2; ++k) {
            std::string e = t + std::to_string(k) + ".";
            // The braces fill the struct by position, so the order of these texts has to follow
            // the declaration of dv_cast; the same goes for the three lists below.
            cast.push_back({text(e + "cname"), text(e + "cid"), text(e + "cposter"),
                            text(e + "crole"), text(e + "cbirth")});
            pics.push_back({text(e + "plang"), text(e + "purl"), 640 + k, 480 + k});
            provs.push_back({text(e + "pcountry"), text(e + "pid"), text(e + "pname"),
                             text(e + "plogo"), text(e + "ptype"), 10 + k});
            vids.push_back({text(e + "vid"), text(e + "vkey"), text(e + "vname"),
                            text(e + "vsite"), text(e + "vtype"), text(e + "vlang"),
                            text(e + "vregion"), 1080 + k});
        }
        // array() takes a snapshot, so the vectors have to be complete before this point; later
        // additions to them would not reach the record.
        r.cast = array(cast);
        r.cast_count = 2;
        r.pictures = array(pics);
        r.picture_count = 2;
        r.providers = array(provs);
        r.provider_count = 2;
        r.videos = array(vids);
        r.video_count = 2;
        r.related = texts({(t + "rel0").c_str(), (t + "rel1").c_str()});
        r.related_count = 2;
        return r;
    }

    // Builds a translation record with two items, tagged like the others: n = 2 gives the imdb_id
    // "tt3002" and a first title of "t2.0.title".
    dv_trans trans(int n) {
        std::string t = "t" + std::to_string(n) + ".";
        std::vector<dv_trans_item> items;
        for (int k = 0; k < 2; ++k) {
            std::string e = t + std::to_string(k) + ".";
            items.push_back({text(e + "title"), text(e + "tagline"), text(e + "plot"),
                             text(e + "directors"), text(e + "actors"), text(e + "lang"),
                             text(e + "region")});
        }
        dv_trans r{};
        r.imdb_id = text("tt" + std::to_string(3000 + n));
        r.items = array(items);
        r.items_count = 2;
        return r;
    }

private:
    // Records built here borrow from these two containers, so the store must outlive every use of
    // them. Deques are used because growth at the end leaves the addresses of earlier elements
    // unchanged.
    std::deque<std::string> texts_;
    std::deque<std::vector<unsigned char>> blocks_;
};

// The next free slot of a list, zero-filled, the array doubling from 4 slots;
// the library later frees it with free().
template <class T>
T *next_slot(T *&array, uint64_t count, uint64_t &cap) {
    // A full list grows here: capacity 0 becomes 4, then 4 becomes 8. The array and capacity are
    // updated through references, while the count is left for the caller to raise once the slot is
    // filled.
    if (count == cap) {
        uint64_t next = cap ? cap * 2 : 4;
        array = static_cast<T *>(std::realloc(array, next * sizeof(T)));
        cap = next;
    }
    // realloc leaves added memory uninitialised, so the slot is cleared before a copy function or
    // a field-by-field fill sees it. The returned pointer holds only until the next growth, which
    // may move the array.
    std::memset(static_cast<void *>(&array[count]), 0, sizeof(T));
    return &array[count];
}

// The source must not be an element of g_dv.basics itself: the slot is obtained before the copy
// starts, and growth may move the list away from under the reference.
inline void add_basic(const dv_basic &src) {
    dv_copy_basic(next_slot(g_dv.basics, g_dv.basics_count, g_dv.basics_cap), &src);
    // Raised after the copy, because next_slot uses the old count as the index of the new record.
    ++g_dv.basics_count;
}

// Works like add_basic, with the same condition that the source lies outside the list being
// extended.
inline void add_detail(const dv_detail &src) {
    dv_copy_detail(next_slot(g_dv.details, g_dv.details_count, g_dv.details_cap), &src,
                   DV_DETAIL_ALL);
    ++g_dv.details_count;
}

inline void add_trans(const dv_trans &src) {
    dv_trans *t = next_slot(g_dv.translations, g_dv.translations_count, g_dv.translations_cap);
    // The record is built by hand here: each text is duplicated and the item array comes from
    // calloc, so nothing in the list points into the RecordStore that supplied the source.
    t->imdb_id = dv_strdup(src.imdb_id);
    t->items = static_cast<dv_trans_item *>(std::calloc(src.items_count, sizeof(dv_trans_item)));
    t->items_count = src.items_count;
    for (uint64_t k = 0; k < src.items_count; ++k) {
        const dv_trans_item &s = src.items[k];
        // Filled by position, so the order must match the members of dv_trans_item.
        t->items[k] = {dv_strdup(s.title),  dv_strdup(s.tagline), dv_strdup(s.plot),
                       dv_strdup(s.directors), dv_strdup(s.actors), dv_strdup(s.lang),
                       dv_strdup(s.region)};
    }
    ++g_dv.translations_count;
}

// Every field of a record as a list of tokens (texts quoted, none as none),
// so that two records compare in one assertion and a difference shows where
// it is.
inline std::string show(const char *s) { return s ? '"' + std::string(s) + '"' : "none"; }
// NaN never equals itself as a number, but as the token "NaN" two unset ratings compare equal.
// Other values carry six decimals, so 7.25 becomes "7.250000" and smaller differences vanish.
inline std::string show(double v) { return std::isnan(v) ? "NaN" : std::to_string(v); }
inline std::string show(int64_t v) { return std::to_string(v); }

using Tokens = std::vector<std::string>;

inline Tokens tokens(const dv_basic &r) {
    Tokens o;
    for (const char *s : {r.imdb_id, r.title, r.tagline, r.plot, r.poster_url, r.picture_url})
        o.push_back(show(s));
    // The braces select the int64_t overload; a bare int32_t would convert equally well to double
    // and make the call ambiguous.
    for (int32_t v : {r.id, r.year, r.duration, r.is_tv}) o.push_back(show(int64_t{v}));
    // The labelled count precedes the entries, so a list of a different length shows up at this
    // token, before the entries that follow are shifted.
    o.push_back("directors:" + show(static_cast<int64_t>(r.directors_count)));
    for (uint64_t k = 0; k < r.directors_count; ++k) o.push_back(show(r.directors[k]));
    o.push_back("genres:" + show(static_cast<int64_t>(r.genres_count)));
    for (uint64_t k = 0; k < r.genres_count; ++k) o.push_back(show(r.genres[k]));
    o.push_back("ratings:" + show(static_cast<int64_t>(r.ratings_count)));
    for (uint64_t k = 0; k < r.ratings_count; ++k) {
        o.push_back(show(r.ratings[k].source));
        o.push_back(show(r.ratings[k].value));
    }
    return o;
}

inline Tokens tokens(const dv_detail &r) {
    Tokens o;
    for (const char *s : {r.imdb_id, r.title, r.original_title, r.tagline, r.plot, r.poster_url,
                          r.picture_url, r.title_type, r.genres, r.directors, r.trailer_url,
                          r.extension1, r.logo_base64})
        o.push_back(show(s));
    for (int32_t v : {r.id, r.start_year, r.end_year, r.runtime, r.is_tv})
        o.push_back(show(int64_t{v}));
    // Goes through the double overload, so a blank record yields "NaN" here.
    o.push_back(show(r.imdb_rating));
    o.push_back("cast:" + show(static_cast<int64_t>(r.cast_count)));
    for (uint64_t k = 0; k < r.cast_count; ++k)
        for (const char *s : {r.cast[k].name, r.cast[k].id, r.cast[k].poster, r.cast[k].role,
                              r.cast[k].birthday})
            o.push_back(show(s));
    o.push_back("pictures:" + show(static_cast<int64_t>(r.picture_count)));
    for (uint64_t k = 0; k < r.picture_count; ++k) {
        const dv_picture &p = r.pictures[k];
        for (const char *s : {p.lang, p.url}) o.push_back(show(s));
        for (int32_t v : {p.w, p.h}) o.push_back(show(int64_t{v}));
    }
    o.push_back("providers:" + show(static_cast<int64_t>(r.provider_count)));
    for (uint64_t k = 0; k < r.provider_count; ++k) {
        const dv_provider &p = r.providers[k];
        for (const char *s : {p.country, p.provider_id, p.name, p.logo, p.type})
            o.push_back(show(s));
        o.push_back(show(int64_t{p.display_priority}));
    }
    o.push_back("videos:" + show(static_cast<int64_t>(r.video_count)));
    for (uint64_t k = 0; k < r.video_count; ++k) {
        const dv_video &v = r.videos[k];
        for (const char *s : {v.id, v.key, v.name, v.site, v.type, v.lang, v.region})
            o.push_back(show(s));
        o.push_back(show(int64_t{v.size}));
    }
    o.push_back("related:" + show(static_cast<int64_t>(r.related_count)));
    for (uint64_t k = 0; k < r.related_count; ++k) o.push_back(show(r.related[k]));
    return o;
}

// Joins the tokens with spaces into one line for messages. R must have a tokens() overload, which
// here means dv_basic or dv_detail.
template <class R>
std::string describe(const R &r) {
    std::string o;
    for (const auto &t : tokens(r)) o += t + " ";
    return o;
}

// A copy that lost one single text to an allocation failure (the copy
// functions leave such a field none and go on) matches `want` but for that
// one text.
inline bool lost_one_text(const Tokens &got, const Tokens &want) {
    // A lost list array would not pass as a lost text: either the number of tokens differs or a
    // count token does.
    if (got.size() != want.size()) return false;
    int lost = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k] == want[k]) continue;
        // Only a quoted text may turn into none. A differing number, count label or altered text
        // fails at once. Reading the first character is fine because no token is empty.
        if (got[k] != "none" || want[k][0] != '"') return false;
        ++lost;
    }
    // An identical copy gives 0 and is refused too, so the test also proves that a text really
    // went missing.
    return lost == 1;
}

}  // namespace dvt
