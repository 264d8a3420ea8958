// The production station: writes one image into unit after unit, on every port at once,
// verifies each unit and keeps a record of it. Its watchers (the console, the live page) see it
// through station/station_view.h.
#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"
#include "station/slots.h"
#include "station/station_view.h"

namespace station {

struct StationOptions {
    std::string image;
    std::vector<PortInfo> ports;  // one worker each
    // The fixture's slots, in the order its page shows them: one worker each, on the port each
    // slot's adapter is on now (ports is not used then).
    std::vector<Slot> slots;
    // The ports are the system's list: only those on USB are taken (built-in ports are named
    // with --port).
    bool usbOnly = false;
    long count = 0;       // stop after this many units (0: until Ctrl-C)
    std::string logPath;  // the JSON Lines record; empty: none
    // The databases the units are recorded in too: SQLite files, postgresql:// URLs.
    std::vector<std::string> databases;
    bool force = false;  // write every unit, whatever its stamp
    // Before each message on stderr: "dbloader-cli".
    std::string programName = "dbloader";
};

// Runs the station until --count units are done or a stop request, with its console on the
// standard output and the watchers given; true when every unit was written and verified (false
// too when it could not start).
bool RunStation(const StationOptions& options, const std::vector<IStationWatcher*>& watchers = {});

}  // namespace station
