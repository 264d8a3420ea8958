// Times as the records write them: UTC text with milliseconds ("2026-12-12T16:05:03.123Z"), and
// days ("2026-12-12") for the report's --since and --until, which mean UTC days, both included.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace records {

using Time = std::chrono::system_clock::time_point;
using Day = std::chrono::sys_days;

// "2026-12-12T16:05:03.123Z"
std::string FormatUtc(Time t);
// The years a record's time may fall in: from 2000-01-01 up to, not including, 2200-01-01 (the
// system clock holds times up to 2262 only).
inline constexpr int FIRST_RECORD_YEAR = 2000;
inline constexpr int END_RECORD_YEAR = 2200;

// The form above; the fraction may have 0 to 9 digits (kept to the millisecond). False for
// anything else, including a date that does not exist or one outside the records' years.
bool ParseUtc(std::string_view text, Time* t);
// "2026-12-12": the UTC day that t falls in.
std::string DayText(Time t);
// "YYYY-MM-DD", a date that exists, from 1970 to 2261 (what the system clock holds). False
// otherwise.
bool ParseDay(std::string_view text, Day* day);

// Seconds and milliseconds as the records keep them: to the millisecond (three decimals), the
// nearest. For the values a record may hold (finite, 0 to 1e9).
double Rounded(double value);

// The days a report covers: units whose start falls on one of them. Open at an end without a
// date.
struct DayRange {
    std::optional<Day> since;
    std::optional<Day> until;  // included

    // From --since and --until as given (empty: open); false when a date is no date.
    static bool FromText(const std::string& since, const std::string& until, DayRange* range);
    bool Contains(Time t) const;
    // The first moment in range, and the first one after it (the day after until).
    std::optional<Time> From() const;
    std::optional<Time> Before() const;
};

}  // namespace records
