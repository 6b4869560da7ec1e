// The request policy's reading of Retry-After: a number of seconds, or an
// HTTP date in any of the three forms a recipient must accept:
//
//   Sun, 06 Nov 1994 08:49:37 GMT     IMF-fixdate, what servers send today
//   Sunday, 06-Nov-94 08:49:37 GMT    RFC 850, obsolete
//   Sun Nov  6 08:49:37 1994          C's asctime(), obsolete
//
// Read by hand: strptime and timegm are not everywhere the library builds,
// and both depend on the locale.
#include "dvmovie_policy_engine.h"

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(const char *a, size_t n, const char *b) noexcept {
    size_t i = 0;
    for (; i < n && b[i]; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return i == n && b[i] == '\0';
}

// 1..12 for a month's three-letter name, 0 for anything else.
int month_of(const char *s, size_t n) noexcept {
    static const char *const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int m = 0; m < 12; ++m)
        if (same_word(s, n, names[m])) return m + 1;
    return 0;
}

bool weekday(const char *s, size_t n) noexcept {
    static const char *const names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun",
                                        "monday", "tuesday", "wednesday", "thursday",
                                        "friday", "saturday", "sunday"};
    for (const char *w : names)
        if (same_word(s, n, w)) return true;
    return false;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The year of a time in seconds since the epoch.
int64_t year_of(int64_t epoch) noexcept {
    int64_t z = (epoch >= 0 ? epoch : epoch - 86399) / 86400 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

bool leap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int64_t y, int m) noexcept {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// "HH:MM:SS" of exactly that shape.
bool read_clock(const char *s, size_t n, int &h, int &mi, int &sec) noexcept {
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

}  // namespace

namespace dvm::policy {

bool parse_http_date(const char *text, int64_t epoch_now, int64_t &seconds) noexcept {
    // The date as words: a run of letters, of digits, or a clock, with
    // spaces, commas and (in RFC 850's date) dashes between them.
    int day = -1, month = 0, h = -1, mi = 0, sec = 0;
    int64_t year = -1;
    int year_digits = 0;
    bool zone = false;
    for (const char *p = text; *p;) {
        if (*p == ' ' || *p == '\t' || *p == ',' || *p == '-') {
            ++p;
            continue;
        }
        const char *start = p;
        if (is_alpha(*p)) {
            while (is_alpha(*p)) ++p;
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
            while (is_digit(*p) || *p == ':') ++p;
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

int64_t retry_after_ms(const char *text, int64_t epoch_now, int64_t too_long_ms) noexcept {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t') ++text;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    if (n == 0) return -1;
    bool digits = true;
    for (size_t i = 0; i < n; ++i) digits = digits && is_digit(text[i]);
    if (digits) {
        int64_t seconds = 0;
        for (size_t i = 0; i < n; ++i) {
            seconds = seconds * 10 + (text[i] - '0');
            if (seconds * 1000 > too_long_ms) return too_long_ms;
        }
        return seconds * 1000;
    }
    char date[64];
    if (n >= sizeof date) return -1;
    std::memcpy(date, text, n);
    date[n] = '\0';
    int64_t when = 0;
    if (!parse_http_date(date, epoch_now, when)) return -1;
    if (when <= epoch_now) return 0;
    const int64_t s = when - epoch_now;
    return s > too_long_ms / 1000 ? too_long_ms : s * 1000;
}

}  // namespace dvm::policy
