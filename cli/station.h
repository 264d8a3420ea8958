// dbloader-cli station: writes one image into unit after unit, on every port at once, verifies
// each unit and keeps a record of it.
#pragma once

#include <cstdint>
#include <functional>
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

// One port as the station sees it now.
struct StationPortView {
    std::string port;
    std::string adapter;    // the system's description of the port's adapter; may be empty
    std::string state;      // "waiting", "asking", "writing", "verifying", "written",
                            // "already current", "failed", "done"
    std::string stateText;  // what the operator does: "failed: remove the unit", ...
    long unit = 0;          // the unit on the port (or last on it); 0 before the first
    std::uint32_t pos = 0;  // the download's progress, while writing
    std::uint32_t maximum = 0;
    double writingSeconds = 0;  // since the download began, while writing
    long lastUnit = 0;          // the last unit that ended here, and how
    std::string lastOutcome;    // "written", "already current", "failed", "stopped"
    std::string lastReason;
};

// The whole station as it stands: the image, every port, the totals.
struct StationView {
    std::string run;
    std::string host;
    std::string imagePath;
    std::string imageStamp;  // YYYY/MM/DD
    std::string imageSha256;
    std::uint64_t imageSize = 0;
    std::vector<StationPortView> ports;
    long written = 0;
    long current = 0;
    long failed = 0;
    long stopped = 0;
    double runSeconds = 0;
    bool finishing = false;  // no new unit is taken
    bool done = false;       // every port has stopped
};

// Watches a station run, such as its live page. It is told of every change at once and takes a
// view when it wants one; a call never waits on anything of the watcher's but a short lock of
// its own, so that no worker waits for it.
class IStationWatcher {
  public:
    virtual ~IStationWatcher() = default;
    // At the start, before any change; view can be called from any thread until Detach.
    virtual void Attach(std::function<StationView()> view) = 0;
    virtual void Changed() = 0;
    // At the end, after the last change: view may not be called any more.
    virtual void Detach() = 0;
};

// Runs the station until --count units are done or Ctrl-C; returns the program's exit code:
// 0 when every unit was written and verified, 1 otherwise (or when it could not start).
int RunStation(const StationOptions& options, IStationWatcher* watcher = nullptr);

}  // namespace cli
