// The station as its watchers see it: the console, the live page. A watcher is told of every
// change and event at once and takes a view when it wants one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/figures.h"
#include "records/unit_record.h"

namespace station {

// One port as the station sees it now.
struct StationPortView {
    std::string slot;       // with slots: the slot's name; empty without slots
    std::string port;       // empty for a slot whose adapter is not there
    std::string adapter;    // the system's description of the port's adapter; may be empty
    std::string state;      // "waiting", "asking", "writing", "verifying", "written",
                            // "already current", "failed", "done"; "empty": a slot whose
                            // adapter is not there
    std::string stateText;  // what the operator does: "failed: remove the unit", ...
    long unit = 0;          // the unit on the port (or last on it); 0 before the first
    std::uint32_t pos = 0;  // the download's progress, while writing
    std::uint32_t maximum = 0;
    double writingSeconds = 0;  // since the download began, while writing
    long lastUnit = 0;          // the last unit that ended here, and how
    std::string lastOutcome;    // "written", "already current", "failed", "stopped"
    std::string lastReason;
};

// A database the station keeps its records in, beside its log.
struct StationDatabaseView {
    std::string name;     // its path, or its URL without a password
    bool behind = false;  // it lacks units that the log has, and is tried again meanwhile
    long units = 0;       // how many, while behind
    std::string reason;   // why, while behind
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
    records::OutcomeCounts totals;               // the units that have ended
    std::vector<StationDatabaseView> databases;  // those that follow the log (with --log)
    double runSeconds = 0;
    bool finishing = false;  // no new unit is taken
    bool done = false;       // every port has stopped
};

// Something that happened, for those who show it as it happens.
struct StationEvent {
    enum class Kind {
        UnitStarted,   // a unit's download begins (record: its started record)
        UnitFinished,  // a unit has ended (record: its final record)
        Notice,        // the station as a whole: "stopping: ..." (port empty)
        PortHint,      // something the operator should know of a port (text), once a port
        Problem,       // a record could not be kept (text): the station stops taking units
        // A database beside the log (text says which, why and by how many units): it fell
        // behind while the station goes on; it is current again; the station ends with it
        // behind (text: the command that adds the units left).
        DatabaseBehind,
        DatabaseCurrent,
        DatabaseLeftBehind,
    };
    Kind kind;
    std::string port;  // empty for the station as a whole
    std::string text;
    const records::UnitRecord* record = nullptr;  // for the unit events, valid during the call
    std::string slot = {};                        // the port's slot, with slots
};

// Watches a station run, such as its live page or its console. A call never waits on anything of
// the watcher's but a short lock of its own, so that no worker waits for it.
class IStationWatcher {
  public:
    virtual ~IStationWatcher() = default;
    // At the start, before any change; view can be called from any thread until Detach.
    virtual void Attach(std::function<StationView()> view) = 0;
    virtual void Changed() = 0;
    virtual void Event(const StationEvent& event) { (void)event; }
    // At the end, after the last change: view may not be called any more.
    virtual void Detach() = 0;
};

}  // namespace station
