/*
 * Writes and reads the records' UTC times and the report's days with std::chrono calendar types,
 * checking each field by hand through a private digit reader. FormatUtc truncates to the
 * millisecond, and DayText keeps the first ten characters of its text. ParseUtc checks the date
 * with ParseDay, then checks the clock fields, the records' years and an optional fraction.
 * DayRange turns the --since and --until days into a half-open interval of times: from the start
 * of since up to the start of the day after until.
 */
#include "records/utc.h"

#include <cmath>
#include <cstdio>

namespace records {
namespace {

// Digits at text[at, at + n) as a number; false when any is no digit.
bool Digits(std::string_view text, std::size_t at, std::size_t n, int* value) {
    // Checked first so that a short text fails instead of reading past its end. An n of 0 succeeds
    // with value 0.
    if (at + n > text.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

std::string FormatUtc(Time t) {
    using namespace std::chrono;
    // floor, not rounding: 16:05:03.1239 is written as .123.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[96];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string DayText(Time t) {
    return FormatUtc(t).substr(0, 10);
}

bool ParseDay(std::string_view text, Day* day) {
    int y = 0;
    int m = 0;
    int d = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, &y) ||
        !Digits(text, 5, 2, &m) || !Digits(text, 8, 2, &d)) {
        return false;
    }
    const std::chrono::year_month_day date{std::chrono::year(y),
                                           std::chrono::month(static_cast<unsigned>(m)),
                                           std::chrono::day(static_cast<unsigned>(d))};
    // year_month_day::ok refuses days such as 2026-02-30. The year bounds keep the day within what
    // the system clock's time_point holds.
    if (!date.ok() || y < 1970 || y > 2261) {
        return false;
    }
    *day = Day(date);
    return true;
}

bool ParseUtc(std::string_view text, Time* t) {
    using namespace std::chrono;
    Day day;
    int h = 0;
    int m = 0;
    int s = 0;
    // A size of at least 20 makes every fixed index up to 19 valid. Hours of 24 and seconds of 60
    // are refused.
    if (text.size() < 20 || !ParseDay(text.substr(0, 10), &day) || text[10] != 'T' ||
        !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &m) ||
        text[16] != ':' || !Digits(text, 17, 2, &s) || h > 23 || m > 59 || s > 59 ||
        text.back() != 'Z') {
        return false;
    }
    const int year = static_cast<int>(year_month_day(day).year());
    if (year < FIRST_RECORD_YEAR || year >= END_RECORD_YEAR) {
        return false;
    }
    int ms = 0;
    // The fraction lies between the seconds and the final Z. For "2026-12-12T16:05:03.1239Z" (25
    // characters) it is ".1239"; for "...:03Z" it is empty.
    const std::string_view fraction = text.substr(19, text.size() - 20);
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10) {
            return false;
        }
        int digits = 0;
        // All digits are checked, though only the first three are kept.
        if (!Digits(fraction, 1, fraction.size() - 1, &digits)) {
            return false;
        }
        const std::string_view kept = fraction.substr(1, 3);
        Digits(kept, 0, kept.size(), &ms);
        // A fraction shorter than three digits is scaled up: ".5" reads as 5, then becomes 50,
        // then 500 ms.
        for (std::size_t i = kept.size(); i < 3; ++i) {
            ms *= 10;
        }
    }
    *t = Time(day) + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
    return true;
}

double Rounded(double value) {
    // Halves round away from zero: 0.0625 scales to 62.5, rounds to 63 and gives 0.063.
    return std::round(value * 1000) / 1000;
}

bool DayRange::FromText(const std::string& since, const std::string& until, DayRange* range) {
    // Built in a copy, so a bad date leaves *range as it was.
    DayRange r;
    Day day;
    if (!since.empty()) {
        if (!ParseDay(since, &day)) {
            return false;
        }
        r.since = day;
    }
    if (!until.empty()) {
        if (!ParseDay(until, &day)) {
            return false;
        }
        r.until = day;
    }
    *range = r;
    return true;
}

std::optional<Time> DayRange::From() const {
    if (!since) {
        return std::nullopt;
    }
    return Time(*since);
}

std::optional<Time> DayRange::Before() const {
    if (!until) {
        return std::nullopt;
    }
    // An until of 2026-12-12 gives 2026-12-13T00:00:00Z, so the whole until day is in range.
    return Time(*until + std::chrono::days(1));
}

bool DayRange::Contains(Time t) const {
    const std::optional<Time> from = From();
    const std::optional<Time> before = Before();
    return (!from || t >= *from) && (!before || t < *before);
}

}  // namespace records
