/*
 * Builds the report from unit rows and renders it as text. MakeReport keeps the rows whose start
 * falls in the range and feeds each one into a Tally for the whole report. When grouping, it also
 * feeds the row into a per-key Tally held in a sorted map, and it counts each failed unit's step
 * and reason kind in a ReasonTally. Each Tally's Done turns its counts into a GroupLine with its
 * run count, yield and nearest-rank median and p95. ReportTable and ReportCsv render the same
 * Report through Header and Row. The table escapes hidden characters and aligns its columns; the
 * CSV quotes its cells and guards them against formulas.
 */
#include "records/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace records {
namespace {

// The counts of one group as the units come.
struct Tally {
    // Distinct run ids, so that a run with many units counts once in g.runs.
    std::set<std::string> runs;
    GroupLine line;
    // Only written units that carry a duration; unsorted until Done sorts them.
    std::vector<double> durations;

    // Every unit counts in the outcome counts, but only a written unit with a duration reaches the
    // percentiles, so a failed or stopped unit's time never moves the median.
    void Add(const UnitRecord& u) {
        runs.insert(u.run);
        line.Add(u.outcome);
        if (u.outcome == Outcome::Written && u.durationS) {
            durations.push_back(*u.durationS);
        }
    }

    // Sorts durations in place, then takes the percentiles from them. Example: durations {3, 1, 2}
    // sort to {1, 2, 3}; the median's rank is ceil(0.5·3) = 2, giving 2, and p95's rank is
    // ceil(2.85) = 3, giving 3.
    GroupLine Done(std::string key) {
        GroupLine g = line;
        g.key = std::move(key);
        g.runs = static_cast<long>(runs.size());
        g.yieldPercent = Yield(g);
        std::sort(durations.begin(), durations.end());
        g.medianS = NearestRank(durations, 50);
        g.p95S = NearestRank(durations, 95);
        return g;
    }
};

// "-" stands for an absent value; otherwise the value has the given number of decimals, e.g.
// 12.3456 with 1 decimal gives "12.3".
std::string Fixed(const std::optional<double>& v, int decimals) {
    if (!v) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    return text;
}

// An absent value stays "-", with no percent sign after it.
std::string Percent(const std::optional<double>& v, int decimals) {
    return v ? Fixed(v, decimals) + "%" : "-";
}

// The words serve both as the header's first column and as the words GroupByFromText accepts; None
// maps to "".
const char* ByWord(GroupBy by) {
    switch (by) {
        case GroupBy::Image:
            return "image";
        case GroupBy::Port:
            return "port";
        case GroupBy::Day:
            return "day";
        case GroupBy::Station:
            return "station";
        case GroupBy::Slot:
            return "slot";
        case GroupBy::None:
            break;
    }
    return "";
}

// Either end may be open: only since gives "from D", only until gives "up to D", and both give "D
// to D".
std::string RangeText(const DayRange& range) {
    if (!range.since && !range.until) {
        return "all days";
    }
    auto day = [](const std::optional<Day>& d) { return d ? DayText(Time(*d)) : std::string(); };
    if (!range.until) {
        return "from " + day(range.since);
    }
    if (!range.since) {
        return "up to " + day(range.until);
    }
    return day(range.since) + " to " + day(range.until);
}

// The code point of valid UTF-8 at text[i], and its length; 0 where the bytes there are none
// (a stray or cut byte, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t Utf8At(std::string_view text, std::size_t i, char32_t* cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    std::size_t n = 0;  // bytes, the first of which holds the 7 - n highest bits
    char32_t least = 0;
    // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and lead bytes above 0xf4
    // could only encode values beyond U+10FFFF, so those lead bytes are refused at once.
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
        least = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        least = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    // Keeps the lead byte's payload bits: 0x7f >> 2 = 0x1f (five bits) for two bytes, 0x0f for
    // three and 0x07 for four.
    char32_t c = b & (0x7f >> n);
    // A sequence cut off by the end of the text counts as invalid, so its bytes are escaped one by
    // one.
    if (i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i + k) & 0x3f);
    }
    // least refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it is refused.
    // ED A0 80 decodes to U+D800, a surrogate, which is refused too.
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return 0;
    }
    *cp = c;
    return n;
}

// Characters a terminal or a spreadsheet does not show as themselves: the C0 and C1 controls and
// DEL, the format characters (Unicode's Cf: bidirectional embeddings, overrides and isolates,
// zero-width ones, the BOM, tags) and the line and paragraph separators.
bool Hidden(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> RANGES[] = {
        {0x0000, 0x001f},   {0x007f, 0x009f},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
        {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
        {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
        {0x2060, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
        {0xe0000, 0xe007f},
    };
    // A linear search over the table; each pair is inclusive at both ends.
    return std::any_of(std::begin(RANGES), std::end(RANGES),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// The text as it may safely reach a terminal or a spreadsheet: a byte that is no valid UTF-8, a
// C0 control and DEL as \xHH; another hidden character as \uHHHH (\UHHHHHHHH beyond U+FFFF).
// Nothing else changes, a backslash neither.
std::string Shown(std::string_view text) {
    std::string out;
    char escape[16];
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = Utf8At(text, i, &c);
        // An invalid byte is escaped alone and i advances by one, so decoding starts again at the
        // next byte. A C0 control or DEL is a single byte, so ESC becomes the four characters
        // \x1b. C1 controls are valid two-byte UTF-8, so they go to Hidden instead.
        if (n == 0 || c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += escape;
            ++i;
            continue;
        }
        if (Hidden(c)) {
            std::snprintf(escape, sizeof escape, c > 0xffff ? "\\U%08x" : "\\u%04x",
                          static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string CsvField(const std::string& text) {
    // Only a field holding a comma, a quote, a CR or an LF is quoted, and inner quotes are
    // doubled: a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// A cell of text in CSV: shown as above, and one that a spreadsheet would take for a formula
// (it begins with '=', '+', '-', '@', a tab or a CR) behind a single quote, which makes it text.
std::string CsvText(const std::string& text) {
    // The test looks at the raw first byte, before Shown escapes it, so "-5" becomes '-5. A
    // leading tab is escaped to \x09, and that cell still gets the quote in front.
    const bool formula =
        !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    // Appended, not prepended to a temporary: GCC 12 warns falsely of overlapping copies there.
    std::string cell = formula ? "'" : "";
    cell += Shown(text);
    return CsvField(cell);
}

// Columns aligned: those of `left` to the left, the others to the right; no space after a line.
std::string Aligned(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<bool>& left) {
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        // Rows may differ in length; each column's width is the widest cell in it over all rows.
        width.resize(std::max(width.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            width[i] = std::max(width[i], row[i].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(width[i] - row[i].size(), ' ');
            if (i > 0) {
                line += "  ";
            }
            // A left-aligned cell is padded after it unless it is the row's last cell, so no line
            // ends in spaces; a right-aligned cell is padded before it.
            line += i < left.size() && left[i] ? row[i] + (i + 1 == row.size() ? "" : pad)
                                               : pad + row[i];
        }
        out += line + "\n";
    }
    return out;
}

std::vector<std::string> Header(const Report& report, bool csv) {
    // The first column is named by the grouping word; with no grouping it is "group" in CSV and
    // empty in the table.
    std::vector<std::string> h = {report.by != GroupBy::None ? ByWord(report.by)
                                  : csv                      ? "group"
                                                             : ""};
    // The runs column appears only when grouping by station.
    if (report.by == GroupBy::Station) {
        h.push_back("runs");
    }
    const std::vector<std::string> counts =
        csv ? std::vector<std::string>{"units",         "written",  "already_current",
                                       "failed",        "stopped",  "unfinished",
                                       "yield_percent", "median_s", "p95_s"}
            : std::vector<std::string>{"units",      "written", "current",  "failed", "stopped",
                                       "unfinished", "yield",   "median s", "p95 s"};
    h.insert(h.end(), counts.begin(), counts.end());
    return h;
}

// The group's key is text (an empty one is "-"), the other columns numbers.
std::vector<std::string> Row(const Report& report, const GroupLine& g, bool csv) {
    // The table shows the key escaped. In CSV, the "-" that GroupKey puts for an empty field
    // becomes an empty cell when it is the whole key.
    std::vector<std::string> r = {!csv ? Shown(g.key) : g.key == "-" ? "" : CsvText(g.key)};
    if (report.by == GroupBy::Station) {
        r.push_back(std::to_string(g.runs));
    }
    for (long n : {g.units, g.written, g.current, g.failed, g.stopped, g.unfinished}) {
        r.push_back(std::to_string(n));
    }
    r.push_back(csv ? Fixed(g.yieldPercent, 2) : Percent(g.yieldPercent, 1));
    r.push_back(Fixed(g.medianS, csv ? 3 : 1));
    r.push_back(Fixed(g.p95S, csv ? 3 : 1));
    // In CSV, absent yields and durations become empty cells instead of "-". The key at index 0 is
    // left alone.
    if (csv) {
        for (std::size_t i = 1; i < r.size(); ++i) {
            r[i] = r[i] == "-" ? "" : r[i];
        }
    }
    return r;
}

}  // namespace

bool GroupByFromText(std::string_view text, GroupBy* by) {
    // None is tried too, and its word is "", so empty text selects no grouping.
    for (GroupBy b : {GroupBy::None, GroupBy::Image, GroupBy::Port, GroupBy::Day, GroupBy::Station,
                      GroupBy::Slot}) {
        if (text == ByWord(b)) {
            *by = b;
            return true;
        }
    }
    return false;
}

std::optional<double> NearestRank(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return std::nullopt;
    }
    // The 1-based rank is ceil(p/100·n): for n = 20 and p = 95 the rank is 19, so index 18. A rank
    // below 1 takes the first value, and min keeps a p above 100 at the last one.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    const std::size_t at = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(at, sorted.size() - 1)];
}

std::string ReasonKind(const UnitRecord& unit) {
    return ReasonKind(unit.reason, unit.block);
}

std::string ReasonKind(const std::string& text, std::optional<std::uint32_t> block) {
    std::string reason = text;
    if (block) {
        const std::string number = "block " + std::to_string(*block);
        // Only the whole number is replaced: with block 3, "block 37" is left as it is because a
        // digit follows. With block 37, "retries used up at block 37" becomes "retries used up at
        // block N".
        for (std::size_t at = reason.find(number); at != std::string::npos;
             at = reason.find(number, at + 1)) {
            const std::size_t after = at + number.size();
            if (after == reason.size() || reason[after] < '0' || reason[after] > '9') {
                reason.replace(at, number.size(), "block N");
            }
        }
    }
    return reason;
}

void ReasonTally::Add(const std::string& step, const std::string& reasonKind, long n) {
    // Adds to the (step, reason) count; n lets a caller add a count it already has for a pair.
    m_counts[{step, reasonKind}] += n;
}

std::vector<ReasonLine> ReasonTally::Leading() const {
    std::vector<ReasonLine> lines;
    for (const auto& [what, count] : m_counts) {
        lines.push_back({count, what.first, what.second});
    }
    std::sort(lines.begin(), lines.end(), [](const ReasonLine& a, const ReasonLine& b) {
        // Count descending (b's count on the left), then step and reason ascending. Example: (4,
        // "b"), (4, "a") and (6, "z") order as 6 z, 4 a, 4 b.
        return std::tie(b.count, a.step, a.reason) < std::tie(a.count, b.step, b.reason);
    });
    if (lines.size() > LEADING_REASONS) {
        lines.resize(LEADING_REASONS);
    }
    return lines;
}

std::string GroupKey(const UnitRecord& u, GroupBy by) {
    // Empty fields become "-", so no part of a key is blank.
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    switch (by) {
        case GroupBy::Image: {
            // The image key is its stamp, the file name after the last / or \, and the first 12
            // characters of its SHA-256.
            const std::size_t slash = u.imagePath.find_last_of("/\\");
            const std::string file =
                slash == std::string::npos ? u.imagePath : u.imagePath.substr(slash + 1);
            return orDash(u.imageStamp) + " " + orDash(file) + " " +
                   orDash(u.imageSha256.substr(0, 12));
        }
        case GroupBy::Port:
            return orDash(u.host) + " " + orDash(u.port);
        case GroupBy::Day:
            return DayText(u.start);
        case GroupBy::Station:
            return orDash(u.host);
        case GroupBy::Slot:  // a fixture's slots are its station's: "left" on two hosts is two
            return orDash(u.host) + " " + orDash(u.slot);
        case GroupBy::None:
            break;
    }
    return "all";
}

Report MakeReport(const std::vector<UnitRecord>& units, GroupBy by, const DayRange& range) {
    Report report;
    report.by = by;
    report.range = range;
    std::map<std::string, Tally> groups;
    Tally total;
    ReasonTally reasons;
    for (const UnitRecord& u : units) {
        // Rows outside the range are skipped before anything counts them: not in the total, not in
        // a group and not among the reasons.
        if (!range.Contains(u.start)) {
            continue;
        }
        total.Add(u);
        if (by != GroupBy::None) {
            groups[GroupKey(u, by)].Add(u);
        }
        if (u.outcome == Outcome::Failed) {
            reasons.Add(u.step, ReasonKind(u));
        }
    }
    // The map keeps keys in sorted order, so report.groups comes out sorted by key text.
    for (auto& [key, tally] : groups) {
        report.groups.push_back(tally.Done(key));
    }
    // The total is always made, under the key "all", even when no group was asked for.
    report.total = total.Done("all");
    report.reasons = reasons.Leading();
    return report;
}

std::string ReportTable(const Report& report) {
    std::string out = "units started " + RangeText(report.range) + " (UTC)" +
                      (report.by == GroupBy::None ? "" : std::string(", by ") + ByWord(report.by)) +
                      "\n";
    std::vector<std::vector<std::string>> rows = {Header(report, false)};
    for (const GroupLine& g : report.groups) {
        rows.push_back(Row(report, g, false));
    }
    rows.push_back(Row(report, report.total, false));
    out += Aligned(rows, {true});
    // The reasons section appears only when some unit failed.
    if (report.total.failed == 0) {
        return out;
    }
    out += "\nleading failure reasons (" + std::to_string(report.total.failed) + " failed)\n";
    std::vector<std::vector<std::string>> reasons = {{"count", "step", "reason"}};
    for (const ReasonLine& r : report.reasons) {
        reasons.push_back({std::to_string(r.count), r.step.empty() ? "-" : Shown(r.step),
                           r.reason.empty() ? "-" : Shown(r.reason)});
    }
    return out + Aligned(reasons, {false, true, true});
}

std::string ReportCsv(const Report& report) {
    // Each field is already escaped by Row or CsvText, so line only joins the fields with commas.
    auto line = [](const std::vector<std::string>& fields) {
        std::string l;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            l += (i ? "," : "") + fields[i];
        }
        return l + "\n";
    };
    std::string out = line(Header(report, true));
    for (const GroupLine& g : report.groups) {
        out += line(Row(report, g, true));
    }
    out += line(Row(report, report.total, true));
    // The reasons header is written even when there are no failed units.
    out += "\ncount,step,reason\n";
    for (const ReasonLine& r : report.reasons) {
        out += line({std::to_string(r.count), CsvText(r.step), CsvText(r.reason)});
    }
    return out;
}

}  // namespace records
