// The figures the console, the page and the report show, each computed here only: the outcome
// counts, the yield, units per hour and a download's percentage.
#pragma once

#include <cstdint>
#include <optional>

#include "records/unit_record.h"

namespace records {

// Units by how they ended. `unfinished` counts units started and never ended (a station killed
// outright, or one still at work): they count in no other column and not in the yield.
struct OutcomeCounts {
    long units = 0;
    long written = 0;
    long current = 0;
    long failed = 0;
    long stopped = 0;
    long unfinished = 0;

    // n units (1 by default) that ended so.
    void Add(Outcome outcome, long n = 1);
};

// written / (written + failed), in percent; none without either.
std::optional<double> Yield(const OutcomeCounts& counts);

// Units in seconds, per hour; 0 before any time has passed.
double UnitsPerHour(long units, double seconds);

// How far a download is, 0 to 100 (0 while its size is not known); and in whole percent, as the
// bars show it.
double ProgressShare(std::uint64_t pos, std::uint64_t maximum);
int ProgressPercent(std::uint64_t pos, std::uint64_t maximum);

}  // namespace records
