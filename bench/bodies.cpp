/*
 * Builds JSON answer bodies as text for the benchmarks, without a JSON library. Each generator
 * opens an array, appends one object per title, mostly through the member writers kv and kn, and
 * returns the closed string by value. Filler text is computed from title numbers and positions,
 * with no random source or shared state, so equal arguments give equal bytes in every run. Nothing
 * is escaped, so values added here must be free of quotes, backslashes and control characters.
 */
#include "bodies.h"

#include <cstdio>

namespace bench {

namespace {

// Adds whole words until the length reaches `bytes`, so the text may run over: for 60, the last
// step starts at 59 or less and adds a space and up to 7 letters, giving at most 67. The seed is
// unsigned because its step relies on wrapping, which is undefined for a signed int.
std::string words(size_t bytes, unsigned seed) {
    static const char *const w[] = {"harbor", "winter", "letter", "quiet", "river", "garden",
                                    "signal", "morning", "stone", "distant", "engine", "violet"};
    std::string s;
    while (s.size() < bytes) {
        if (!s.empty()) s += ' ';
        s += w[seed % 12];
        seed = seed * 1103515245u + 12345u;
    }
    return s;
}

std::string base64ish(size_t bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(bytes, 'A');
    // 7 shares no factor with 64, so each run of 64 positions uses every character once; i / 64
    // shifts the next run by one. So i = 0 gives 'A', i = 1 'H' and i = 64 'B', and the text
    // repeats after 4096 bytes rather than after 64.
    for (size_t i = 0; i < bytes; ++i) s[i] = a[(i * 7 + i / 64) % 64];
    return s;
}

// `comma` is false for the last member of an object, since JSON allows no trailing comma.
void kv(std::string &o, const char *key, const std::string &value, bool comma = true) {
    o += '"';
    o += key;
    o += "\":\"";
    o += value;
    o += '"';
    if (comma) o += ',';
}

void kn(std::string &o, const char *key, long value, bool comma = true) {
    o += '"';
    o += key;
    o += "\":";
    o += std::to_string(value);
    if (comma) o += ',';
}

}  // namespace

// The width of 7 is a minimum: 42 gives tt0000042, while 12345678 keeps its eight digits. The
// longest int takes 11 characters, so with tt and the terminator at most 14 of the 16 bytes are
// used.
std::string imdb_id(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "tt%07d", n);
    return buf;
}

// Here and in basic_batch the brackets must stay the first and last characters: callers cut the
// record out of a one-title batch by dropping one character at each end.
std::string detail_batch(int first, int titles) {
    std::string o = "[";
    for (int t = 0; t < titles; ++t) {
        int n = first + t;
        if (t) o += ',';
        o += '{';
        kv(o, "imDbId", imdb_id(n));
        kv(o, "title", "Title " + std::to_string(n));
        kv(o, "originalTitle", "Original " + std::to_string(n));
        kv(o, "tagLine", words(60, n));
        kv(o, "plot", words(1024, n + 1));
        kv(o, "posterUrl", "https://img.example.com/posters/" + imdb_id(n) + ".jpg");
        kv(o, "pictureUrl", "N/A");
        kv(o, "titleType", "movie");
        o += "\"genres\":[\"Drama\",\"Crime\",\"Thriller\"],";
        o += "\"directors\":[\"First Director\",\"Second Director\"],";
        kv(o, "trailerUrl", "https://video.example.com/" + imdb_id(n));
        kv(o, "extension1", "ext");
        kv(o, "logoBase64", base64ish(8192));
        kn(o, "id", 1000 + n);
        kn(o, "startYear", 1990 + n % 30);
        kn(o, "endYear", 2000 + n % 20);
        kn(o, "runtimeMinutes", 90 + n % 60);
        o += "\"isTVShow\":false,\"imDbRating\":7.8,";
        o += "\"casts\":[";
        for (int i = 0; i < 30; ++i) {
            if (i) o += ',';
            o += '{';
            kv(o, "name", "Actor " + std::to_string(i) + " Name");
            kv(o, "idOrName", "nm" + std::to_string(1000000 + i));
            kv(o, "poster", "https://img.example.com/people/" + std::to_string(i) + ".jpg");
            kv(o, "characterOrRole", "Role number " + std::to_string(i));
            // 10 + i % 18 stays within 10 to 27, so the day has two digits without padding.
            kv(o, "birthday", "1970-01-" + std::to_string(10 + i % 18), false);
            o += '}';
        }
        o += "],\"relatedIMDbIds\":[";
        // Each title takes 12 ids from a block of 13, so neighbours share none: title 1 lists 13
        // to 24, title 2 lists 26 to 37.
        for (int i = 0; i < 12; ++i) o += (i ? ",\"" : "\"") + imdb_id(n * 13 + i) + '"';
        o += "],\"pictures\":[";
        for (int i = 0; i < 20; ++i) {
            if (i) o += ',';
            o += '{';
            kv(o, "language", i % 2 ? "en" : "de");
            kv(o, "url", "https://img.example.com/stills/" + std::to_string(n) + "/" + std::to_string(i) + ".jpg");
            kn(o, "width", 1920);
            kn(o, "height", 1080, false);
            o += '}';
        }
        o += "],\"watchProviders\":[";
        for (int i = 0; i < 10; ++i) {
            if (i) o += ',';
            o += '{';
            kv(o, "countryCode", i % 2 ? "US" : "DE");
            kv(o, "providerId", std::to_string(i + 8));
            kv(o, "providerName", "Streaming Service " + std::to_string(i));
            kv(o, "logoUrl", "https://img.example.com/logos/" + std::to_string(i) + ".png");
            kv(o, "watchType", "flatrate");
            kn(o, "displayPriority", i, false);
            o += '}';
        }
        o += "],\"videos\":[";
        for (int i = 0; i < 10; ++i) {
            if (i) o += ',';
            o += '{';
            kv(o, "id", "5f" + std::to_string(100000 + i));
            kv(o, "key", "k" + std::to_string(n * 10 + i));
            kv(o, "name", "Official Trailer " + std::to_string(i));
            kv(o, "site", "VideoSite");
            kv(o, "type", "Trailer");
            kv(o, "iso_639_1", "en");
            kv(o, "iso_3166_1", "US");
            kn(o, "size", 1080, false);
            o += '}';
        }
        o += "]}";
    }
    return o + "]";
}

std::string basic_batch(int first, int titles) {
    std::string o = "[";
    for (int t = 0; t < titles; ++t) {
        int n = first + t;
        if (t) o += ',';
        o += '{';
        kv(o, "imDbId", imdb_id(n));
        kv(o, "title", "Title " + std::to_string(n));
        kv(o, "tagLine", words(60, n));
        kv(o, "plot", words(300, n + 2));
        kv(o, "posterUrl", "https://img.example.com/posters/" + imdb_id(n) + ".jpg");
        kv(o, "pictureUrl", "n/a");
        kn(o, "id", 1000 + n);
        kn(o, "year", 1990 + n % 30);
        kn(o, "duration", 7200 + n);
        o += "\"isTVShow\":true,\"directors\":[\"First Director\",\"Second Director\"],";
        // One comma-separated string, where detail_batch writes genres as an array.
        o += "\"genres\":\"Drama, Crime, Thriller\",";
        o += "\"ratings\":{\"imDb\":8.1,\"metacritic\":74,\"theMovieDb\":7.9,\"rottenTomatoes\":88}}";
    }
    return o + "]";
}

std::string small_basic_batch(int first, int titles) {
    std::string o = "[";
    // A record with a four-digit title number takes 56 characters with its comma, so up to title
    // 9999 the buffer does not grow while it is filled.
    o.reserve(static_cast<size_t>(titles) * 56 + 2);
    for (int t = 0; t < titles; ++t) {
        int n = first + t;
        if (t) o += ',';
        o += '{';
        kv(o, "imDbId", imdb_id(n));
        kv(o, "title", "Title " + std::to_string(n));
        kn(o, "year", 1990 + n % 30, false);
        o += '}';
    }
    return o + "]";
}

std::string translations(int titles) {
    static const char *const langs[][2] = {{"de", "DE"}, {"fr", "FR"}, {"es", "ES"},
                                           {"it", "IT"}, {"zh", "CN"}};
    std::string o = "[";
    for (int t = 0; t < titles; ++t) {
        if (t) o += ',';
        o += '{';
        kv(o, "imDbId", imdb_id(t + 1));
        o += "\"items\":[";
        // The bound is the number of rows in `langs`; the two must change together.
        for (int i = 0; i < 5; ++i) {
            if (i) o += ',';
            o += '{';
            kv(o, "title", "Translated title " + std::to_string(t) + "/" + langs[i][0]);
            kv(o, "tagLine", words(50, t * 5 + i));
            kv(o, "plot", words(200, t * 7 + i));
            kv(o, "directors", "First Director, Second Director");
            kv(o, "actors", "Actor One, Actor Two, Actor Three");
            kv(o, "iso_639_1", langs[i][0]);
            kv(o, "iso_3166_1", langs[i][1], false);
            o += '}';
        }
        o += "]}";
    }
    return o + "]";
}

}  // namespace bench
