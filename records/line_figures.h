// The line at a glance: the figures of every station (host) of a line over a span of time, one
// cell per port inside each, from what a database sums up for it. The counts, the yield, the
// units per hour and the leading failure reasons are computed as the report computes them
// (records/figures.h, records/report.h), so that the page and the report agree for a span.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/figures.h"
#include "records/report.h"
#include "records/schema.h"
#include "records/unit_record.h"
#include "records/utc.h"

namespace records {

// What a station's cell is known by: the fixture's slot where the records name one, else the
// port (the expression of the units_cell index, so that a cell's units are found by it); the port
// alone in a database of a schema from before slots.
inline std::string CellColumn(int schemaVersion) {
    return schema::HasColumn(schemaVersion, "slot") ? "coalesce(slot, port)" : "port";
}

// [from, before): the units whose start falls in it.
struct TimeSpan {
    Time from;
    Time before;
};

// The spans the page offers: the shift under way, the UTC day, the last hour.
enum class SpanKind { Shift, Today, Hour };

// "shift", "today", "hour"; false for another word.
bool SpanFromText(std::string_view text, SpanKind* span);
const char* SpanWord(SpanKind span);

// Shifts of eight hours from 06:00, 14:00 and 22:00 UTC.
inline constexpr int SHIFT_HOURS = 8;
inline constexpr int FIRST_SHIFT_HOUR = 6;

// The span of that kind that holds now: the last hour ends at now; the day and the shift end
// where they end.
TimeSpan SpanAt(SpanKind span, Time now);
// The UTC day that holds now.
TimeSpan DayAt(Time now);

// What the page asks of a database: the span's units, and how far back a station's last
// record is looked for (a station with none since is no part of the line's picture).
struct LineQuery {
    TimeSpan span;
    TimeSpan day;    // the chart's day
    Time seenSince;  // a station's last record is looked for from here
    // Whether the stations' last records and the day's chart are read too (the same for every
    // span of one moment: read once an update).
    bool lineWide = true;
};

// What a database sums up for a LineQuery, as it comes from its rows.
struct LineRows {
    struct Count {  // the span's units of a cell with an outcome
        std::string host;
        std::string cell;
        Outcome outcome = Outcome::Started;
        long count = 0;
    };
    struct Last {  // a cell's last unit in the span (the latest start)
        std::string host;
        std::string cell;
        Time start;
        std::optional<Time> end;
        Outcome outcome = Outcome::Started;
    };
    struct Reason {  // the span's failed units by step, reason and block
        std::string step;
        std::string reason;
        std::optional<std::uint32_t> block;
        long count = 0;
    };
    struct Seen {  // a station's latest record (a unit's start or end) since seenSince
        std::string host;
        Time last;
    };
    std::vector<Count> counts;
    std::vector<Last> last;
    std::vector<Reason> reasons;
    std::vector<Seen> seen;                                   // with lineWide only
    std::vector<long> hourlyWritten = std::vector<long>(24);  // the day's written units by hour
};

// A cell's figures, a station's and the line's alike.
struct CellFigures : OutcomeCounts {
    std::string key;  // the cell (a port); a station's host; "all" for the line
    std::optional<double> yieldPercent;
    double unitsPerHour = 0;       // written units per hour of the span so far
    std::optional<Time> lastTime;  // the last unit's end, or its start while it has none
    std::optional<Outcome> lastOutcome;
};

struct StationFigures {
    std::string host;
    std::optional<Time> lastRecord;  // none: no record since the query's seenSince
    bool silent = false;             // no record for the silent limit
    CellFigures total;
    std::vector<CellFigures> cells;  // by cell
};

struct LineFigures {
    SpanKind span = SpanKind::Today;
    TimeSpan range;
    Time now;
    std::chrono::seconds silentAfter{0};
    double spanSeconds = 0;                // of the span, up to now
    std::vector<StationFigures> stations;  // by host
    CellFigures total;
    std::vector<ReasonLine> reasons;  // the leading ones, as the report has them
    TimeSpan day;
    std::vector<long> hourlyWritten;  // the day's written units, hour by hour (UTC)
};

// The query for a span at now: stations are looked for over the span and the day before now,
// or the silent limit if longer.
LineQuery MakeLineQuery(SpanKind span, Time now, std::chrono::seconds silentAfter);

// The figures from the rows.
LineFigures MakeLineFigures(const LineRows& rows, const LineQuery& query, SpanKind span, Time now,
                            std::chrono::seconds silentAfter);

}  // namespace records
