/*
 * Turns the rows a database sums up for a span into the line's figures. MakeLineQuery fixes the
 * span, the chart's day and how far back stations are looked for. MakeLineFigures then groups the
 * rows by host and cell, adds each cell into its station and each station into the line, and
 * finishes each level with Done.
 */
#include "records/line_figures.h"

#include <algorithm>
#include <map>

namespace records {
namespace {

using std::chrono::hours;

// A day at least, so a station that stopped well before a short span such as the last hour is
// still listed, as silent.
constexpr auto SEEN_AT_LEAST = hours(24);

// Called only after the counts are summed, as the yield and the rate come from the finished
// counts.
CellFigures Done(CellFigures c, double seconds) {
    c.yieldPercent = Yield(c);
    c.unitsPerHour = UnitsPerHour(c.written, seconds);
    return c;
}

// The later of a cell's last unit and another's.
void Later(CellFigures& into, const CellFigures& other) {
    // A side without a time never wins, and on equal times the one already held stays.
    if (other.lastTime && (!into.lastTime || *other.lastTime > *into.lastTime)) {
        into.lastTime = other.lastTime;
        into.lastOutcome = other.lastOutcome;
    }
}

void AddCounts(OutcomeCounts& into, const OutcomeCounts& c) {
    into.units += c.units;
    into.written += c.written;
    into.current += c.current;
    into.failed += c.failed;
    into.stopped += c.stopped;
    into.unfinished += c.unfinished;
}

}  // namespace

bool SpanFromText(std::string_view text, SpanKind* span) {
    // The match is exact and case-sensitive.
    for (SpanKind s : {SpanKind::Shift, SpanKind::Today, SpanKind::Hour}) {
        if (text == SpanWord(s)) {
            *span = s;
            return true;
        }
    }
    return false;
}

const char* SpanWord(SpanKind span) {
    switch (span) {
        case SpanKind::Shift:
            return "shift";
        case SpanKind::Today:
            return "today";
        case SpanKind::Hour:
            return "hour";
    }
    // Only for a value outside the enum.
    return "";
}

TimeSpan DayAt(Time now) {
    const Time day = std::chrono::floor<std::chrono::days>(now);
    return {day, day + hours(24)};
}

TimeSpan SpanAt(SpanKind span, Time now) {
    switch (span) {
        case SpanKind::Hour:
            return {now - hours(1), now};
        case SpanKind::Today:
            return DayAt(now);
        case SpanKind::Shift: {
            // Shifts begin at FIRST_SHIFT_HOUR and every SHIFT_HOURS after it, around the clock.
            const Time first = std::chrono::floor<hours>(now - hours(FIRST_SHIFT_HOUR));
            // Example: now 03:30 gives first 21:00 the day before, 21 hours into its day; 21 % 8
            // is 5, so from is 16:00 + 6 = 22:00, and the shift runs to 06:00.
            const auto sinceStart = first - std::chrono::floor<std::chrono::days>(first);
            const Time from = first - (sinceStart % hours(SHIFT_HOURS)) + hours(FIRST_SHIFT_HOUR);
            return {from, from + hours(SHIFT_HOURS)};
        }
    }
    return DayAt(now);
}

LineQuery MakeLineQuery(SpanKind span, Time now, std::chrono::seconds silentAfter) {
    LineQuery q;
    q.span = SpanAt(span, now);
    q.day = DayAt(now);
    // With silentAfter 300 s, back is now − 24 h; with 48 h, now − 48 h.
    const Time back = now - std::max<Time::duration>(SEEN_AT_LEAST, silentAfter);
    q.seenSince = std::min(q.span.from, back);
    return q;
}

LineFigures MakeLineFigures(const LineRows& rows, const LineQuery& query, SpanKind span, Time now,
                            std::chrono::seconds silentAfter) {
    LineFigures line;
    line.span = span;
    line.range = query.span;
    line.now = now;
    line.silentAfter = silentAfter;
    line.day = query.day;
    line.hourlyWritten = rows.hourlyWritten;
    // Example: Today at 10:00 gives 36000 seconds; a span not yet begun gives 0.
    const Time end = std::min(now, query.span.before);
    line.spanSeconds =
        end > query.span.from ? std::chrono::duration<double>(end - query.span.from).count() : 0;

    std::map<std::string, std::map<std::string, CellFigures>> cells;  // host, cell
    std::map<std::string, std::optional<Time>> seen;                  // every station
    for (const LineRows::Count& c : rows.counts) {
        cells[c.host][c.cell].Add(c.outcome, c.count);
        // Hosts enter with no time, so a station without a Seen row ends up with no lastRecord and
        // silent.
        seen.try_emplace(c.host);
    }
    for (const LineRows::Last& l : rows.last) {
        CellFigures& cell = cells[l.host][l.cell];
        cell.lastTime = l.end.value_or(l.start);
        cell.lastOutcome = l.outcome;
        seen.try_emplace(l.host);
    }
    for (const LineRows::Seen& s : rows.seen) {
        seen[s.host] = s.last;
    }
    for (const auto& [host, last] : seen) {
        StationFigures station;
        station.host = host;
        station.lastRecord = last;
        station.silent = !last || now - *last >= silentAfter;
        station.total.key = host;
        // A host known only from seen gets an empty map here, and so a station with no cells.
        for (auto& [key, cell] : cells[host]) {
            cell.key = key;
            // The station's counts are summed from the raw cells, before Done fills in their yield
            // and rate.
            AddCounts(station.total, cell);
            Later(station.total, cell);
            station.cells.push_back(Done(cell, line.spanSeconds));
        }
        station.total = Done(station.total, line.spanSeconds);
        AddCounts(line.total, station.total);
        Later(line.total, station.total);
        line.stations.push_back(std::move(station));
    }
    // Set after the loop, as AddCounts and Later leave the key alone.
    line.total.key = "all";
    line.total = Done(line.total, line.spanSeconds);

    ReasonTally reasons;
    for (const LineRows::Reason& r : rows.reasons) {
        reasons.Add(r.step, ReasonKind(r.reason, r.block), r.count);
    }
    line.reasons = reasons.Leading();
    return line;
}

}  // namespace records
