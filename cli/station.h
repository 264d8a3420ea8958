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
    // The ports are the system's list: only those on USB are taken (built-in ports are named
    // with --port).
    bool usbOnly = false;
    long count = 0;       // stop after this many units (0: until Ctrl-C)
    std::string logPath;  // the JSON Lines record; empty: none
    bool force = false;   // write every unit, whatever its stamp
};

// Runs the station until --count units are done or Ctrl-C; returns the program's exit code:
// 0 when every unit was written and verified, 1 otherwise (or when it could not start).
int RunStation(const StationOptions& options);

}  // namespace cli
