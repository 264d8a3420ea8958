// dbloader-cli station: writes one image into unit after unit, on every port at once, verifies
// each unit and keeps a record of it.
#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

namespace cli {

struct StationOptions {
    std::string image;
    std::vector<PortInfo> ports;  // one worker each
    long count = 0;               // stop after this many units (0: until Ctrl-C)
    std::string logPath;          // the JSON Lines record; empty: none
};

// Runs the station until --count units are done or Ctrl-C; returns the program's exit code:
// 0 when every unit was written and verified, 1 otherwise (or when it could not start).
int RunStation(const StationOptions& options);

// The adapter's USB serial number from a port's description ("... (serial A50285BI)"); empty
// when it has none.
std::string UsbSerialOf(const std::string& description);

}  // namespace cli
