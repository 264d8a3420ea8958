// The station's state as one JSON object: what GET /status answers and what every live event of
// the page carries.
#pragma once

#include <optional>
#include <string>

#include "station/station.h"

namespace page {

// Units written per hour of the run, as the station's summary counts them.
double UnitsPerHour(const station::StationView& view);
// The share of the units written of those whose writing ended (written or failed); none before
// the first.
std::optional<double> YieldOf(const station::StationView& view);
// The time left of a port's download, from its pace so far; none while it is not writing or
// before its first block.
std::optional<double> SecondsLeft(const station::StationPortView& port);

// One line of JSON, no newline in it (texts from outside are escaped; invalid UTF-8 is replaced).
std::string StatusJson(const station::StationView& view);

}  // namespace page
