// The report over the units' records, whatever they were read from: counts per outcome, yield,
// durations and the leading failure reasons, per group. Pure functions over rows, so that a
// database and a log give the same numbers for the same records.
//
// Definitions:
// - a unit is one (run, unit) pair; outcomes and the yield are counted as records/figures.h says;
// - median and p95 are of the durations of the written units, by the nearest-rank method: the
//   smallest duration that at least p percent of them do not exceed;
// - a failure reason is counted with its step; a block number in it is left out ("at block N"),
//   as the block is a field of its own; the five most frequent are shown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/figures.h"
#include "records/unit_record.h"
#include "records/utc.h"

namespace records {

enum class GroupBy { None, Image, Port, Day, Station, Slot };

// "image", "port", "day", "station", "slot" (and "" for None); false for another word.
bool GroupByFromText(std::string_view text, GroupBy* by);

struct GroupLine : OutcomeCounts {
    std::string key;  // "all" for the whole
    long runs = 0;    // station runs
    std::optional<double> yieldPercent;
    std::optional<double> medianS;
    std::optional<double> p95S;
};

struct ReasonLine {
    long count = 0;
    std::string step;
    std::string reason;
};

struct Report {
    GroupBy by = GroupBy::None;
    DayRange range;
    std::vector<GroupLine> groups;  // by key; empty without a grouping
    GroupLine total;
    std::vector<ReasonLine> reasons;  // the leading ones, most frequent first
};

inline constexpr std::size_t LEADING_REASONS = 5;

// The nearest-rank percentile of sorted values (p in (0, 100]); none when there are none.
std::optional<double> NearestRank(const std::vector<double>& sorted, double p);
// The reason as it is counted: "retries used up at block 37" is "retries used up at block N".
std::string ReasonKind(const UnitRecord& unit);
std::string ReasonKind(const std::string& reason, std::optional<std::uint32_t> block);

// Failed units counted by step and reason (ReasonKind's), and the leading ones of them: the
// most frequent first, then by step and reason, LEADING_REASONS at most.
class ReasonTally {
  public:
    void Add(const std::string& step, const std::string& reasonKind, long n = 1);
    std::vector<ReasonLine> Leading() const;

  private:
    std::map<std::pair<std::string, std::string>, long> m_counts;  // (step, reason)
};
// The group a unit falls in.
std::string GroupKey(const UnitRecord& unit, GroupBy by);

// One row per unit (as UnitMerger gives them); units whose start is outside range are left out.
Report MakeReport(const std::vector<UnitRecord>& units, GroupBy by, const DayRange& range);

// The report as a table for a terminal, and as CSV (the groups' table, an empty line, the
// reasons' table).
std::string ReportTable(const Report& report);
std::string ReportCsv(const Report& report);

}  // namespace records
