// The internal kit (see dvmovie_util_memory.h): an HTTP date in any of the
// three forms a recipient must accept, for the request policy's Retry-After
// and the answer store's Expires and Date:
//
//   Sun, 06 Nov 1994 08:49:37 GMT     IMF-fixdate, what servers send today
//   Sunday, 06-Nov-94 08:49:37 GMT    RFC 850, obsolete
//   Sun Nov  6 08:49:37 1994          C's asctime(), obsolete
//
// Read by hand: strptime and timegm are not everywhere the library builds,
// and both depend on the locale.
#ifndef DVMOVIE_UTIL_HTTP_DATE_H
#define DVMOVIE_UTIL_HTTP_DATE_H

#include <cstddef>
#include <cstdint>

namespace dvm {

namespace http_date_detail {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool same_word(const char *a, size_t n, const char *b) noexcept {
    size_t i = 0;
    for (; i < n && b[i]; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return i == n && b[i] == '\0';
}

// 1..12 for a month's three-letter name, 0 for anything else.
inline int month_of(const char *s, size_t n) noexcept {
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int m = 0; m < 12; ++m)
        if (same_word(s, n, names[m])) return m + 1;
    return 0;
}

inline bool weekday(const char *s, size_t n) noexcept {
    static const char *const names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun",
                                        "monday", "tuesday", "wednesday", "thursday",
                                        "friday", "saturday", "sunday"};
    for (const char *w : names)
        if (same_word(s, n, w)) return true;
    return false;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The year of a time in seconds since the epoch.
inline int64_t year_of(int64_t epoch) noexcept {
    int64_t z = (epoch >= 0 ? epoch : epoch - 86399) / 86400 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

inline bool leap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int days_in(int64_t y, int m) noexcept {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// "HH:MM:SS" of exactly that shape.
inline bool read_clock(const char *s, size_t n, int &h, int &mi, int &sec) noexcept {
    if (n != 8 || s[2] != ':' || s[5] != ':') return false;
    static const size_t digits[] = {0, 1, 3, 4, 6, 7};
    for (size_t i : digits)
        if (!is_digit(s[i])) return false;
    h = (s[0] - '0') * 10 + (s[1] - '0');
    mi = (s[3] - '0') * 10 + (s[4] - '0');
    sec = (s[6] - '0') * 10 + (s[7] - '0');
    // 60 is a leap second, which the date then rounds down to 59.
    if (sec == 60) sec = 59;
    return h <= 23 && mi <= 59 && sec <= 59;
}

}  // namespace http_date_detail

// The `length` bytes at `text` as seconds since the epoch; false when they
// are none of the three forms. `epoch_now` places RFC 850's two-digit years:
// of the years with those last two digits, the one at most fifty years ahead
// of now and not a hundred behind.
inline bool parse_http_date(const char *text, size_t length, int64_t epoch_now,
                            int64_t &seconds) noexcept {
    using namespace http_date_detail;
    const char *const stop = text + length;
    // The date as words: a run of letters, of digits, or a clock, with
    // spaces, commas and (in RFC 850's date) dashes between them.
    int day = -1, month = 0, h = -1, mi = 0, sec = 0;
    int64_t year = -1;
    int year_digits = 0;
    bool zone = false;
    for (const char *p = text; p < stop;) {
        if (*p == ' ' || *p == '\t' || *p == ',' || *p == '-') {
            ++p;
            continue;
        }
        const char *start = p;
        if (is_alpha(*p)) {
            while (p < stop && is_alpha(*p)) ++p;
            const size_t n = static_cast<size_t>(p - start);
            if (int m = month_of(start, n)) {
                if (month) return false;
                month = m;
            } else if (same_word(start, n, "gmt") || same_word(start, n, "utc")) {
                if (zone) return false;
                zone = true;
            } else if (!weekday(start, n)) {
                return false;
            }
        } else if (is_digit(*p)) {
            while (p < stop && (is_digit(*p) || *p == ':')) ++p;
            const size_t n = static_cast<size_t>(p - start);
            if (n == 8 && start[2] == ':') {
                if (h >= 0 || !read_clock(start, n, h, mi, sec)) return false;
                continue;
            }
            for (size_t i = 0; i < n; ++i)
                if (!is_digit(start[i])) return false;
            // The day comes first in all three forms, the year after it.
            if (day < 0 && n <= 2) {
                day = start[0] - '0';
                if (n == 2) day = day * 10 + (start[1] - '0');
            } else if (year < 0 && (n == 2 || n == 4)) {
                year = 0;
                for (size_t i = 0; i < n; ++i) year = year * 10 + (start[i] - '0');
                year_digits = static_cast<int>(n);
            } else {
                return false;
            }
        } else {
            return false;
        }
    }
    if (day < 1 || !month || year < 0 || h < 0) return false;
    // RFC 850's two-digit year: of the years with those last two digits, the
    // one at most fifty years ahead of now and not a hundred behind.
    if (year_digits == 2) {
        const int64_t now_year = year_of(epoch_now);
        year += now_year - now_year % 100;
        if (year > now_year + 50) year -= 100;
        if (year <= now_year - 50) year += 100;
    }
    if (day > days_in(year, month)) return false;
    seconds = days_from_civil(year, month, day) * 86400 + h * 3600 + mi * 60 + sec;
    return true;
}

}  // namespace dvm

#endif
