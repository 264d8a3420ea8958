// The station's state as one JSON object: what GET /status answers and what every live event of
// the page carries.
#pragma once

#include <optional>
#include <string>

#include "cli/station.h"

namespace page {

// Units written per hour of the run, as the station's summary counts them.
double UnitsPerHour(const cli::StationView& view);
// The share of the units written of those whose writing ended (written or failed); none before
// the first.
std::optional<double> YieldOf(const cli::StationView& view);
// The time left of a port's download, from its pace so far; none while it is not writing or
// before its first block.
std::optional<double> SecondsLeft(const cli::StationPortView& port);

// One line of JSON, no newline in it (texts from outside are escaped; invalid UTF-8 is replaced).
std::string StatusJson(const cli::StationView& view);

}  // namespace page
