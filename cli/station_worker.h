// One port of a production station: waits for a unit, asks it for its stamp, writes it (or
// leaves it as it is when it holds the image already), verifies it, records it, and watches it
// until the next unit comes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/record.h"
#include "image/db_file.h"
#include "protocol/conversation.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace cli {

// What a port is doing, as the operator sees it.
enum class PortState {
    Waiting,         // no unit yet
    Asking,          // a unit has come: its stamp is asked
    Writing,         // the image goes into it
    Verifying,       // its stamp is asked after the download
    Written,         // done: take it away
    AlreadyCurrent,  // it held the image already and was left as it was: take it away
    Failed,          // its download or verification failed: remove it
    Done,            // the station has stopped
};

// "waiting", "asking", "writing", "verifying", "written", "already current", "failed", "done".
const char* PortStateWord(PortState state);
// What the operator does about it: "waiting for a unit", ..., "failed: remove the unit".
const char* PortStateText(PortState state);

// The image as the station checked it once, held open for the whole run: every worker reads it
// through this one handle, which keeps other programs out.
struct StationImage {
    std::string path;  // absolute
    std::uint64_t size = 0;
    std::string stampText;  // YYYYMMDD
    std::string sha256;
    FileIdentity identity;
    DbFile file;

    // Whether the open file is still what was checked (nothing written into it since).
    bool Unchanged() const;
};

using StationClock = std::chrono::steady_clock;

// What a port's worker asks of its station; every call is safe from any worker.
class IStationContext {
  public:
    virtual ~IStationContext() = default;
    // No new unit is taken once this is set; every wait outside a download gives up.
    virtual const std::atomic<bool>& Finishing() const = 0;
    // The downloads in progress stop at their next wait too.
    virtual const std::atomic<bool>& HardStop() const = 0;
    // Every unit that comes is written, whatever its stamp.
    virtual bool Force() const = 0;
    virtual const StationImage& Image() const = 0;
    // The next unit's number, or 0 when no more units are to be taken.
    virtual long ClaimUnit() = 0;
    // No further unit is taken; the units in progress go on.
    virtual void StopTakingUnits() = 0;
    // A record with the run's, the image's and the port's fields filled in, started now.
    virtual UnitRecord NewRecord(std::size_t port, long unit) = 0;
    // The unit's started record; false when it could not be kept (the unit is not touched then).
    virtual bool Started(std::size_t port, const UnitRecord& record) = 0;
    virtual void Finished(std::size_t port, const UnitRecord& record) = 0;
    virtual void SetState(std::size_t port, PortState state, long unit) = 0;
    // Something the operator should know of a port (its adapter holds the replies back); said
    // once a port.
    virtual void Hint(std::size_t port, const std::string& text) = 0;
    virtual void Progress(std::size_t port, bool range, std::uint32_t value) = 0;
    // Sleeps for d, or less once the station is finishing.
    virtual void Pause(StationClock::duration d) = 0;
};

class PortWorker {
  public:
    PortWorker(IStationContext& station, std::size_t index, PortInfo port);
    // The unit loop, until the station is finishing.
    void Run();

  private:
    enum class Heard { Beacon, Silence, Vanished, Busy, Stopped };
    enum class Outcome { Written, Current, Failed, Stopped, NotTaken };

    // Listens at the discovery rate, without answering, for up to span: the first beacon, or
    // silence, or a port that has gone, or one that cannot be opened now.
    Heard Hear(StationClock::duration span);
    // Until the port's unit beacons; false when the station is finishing.
    bool WaitForBeacon();
    // Until the port has vanished or stayed without a beacon for a second.
    void WaitUntilQuiet();
    // While a unit that holds the image stays: a unit of another stamp that has taken its place,
    // or none once the port has vanished or stayed silent long enough.
    std::optional<ConversationResult> Watch();
    ConversationResult Ask();
    Outcome LeaveAsItIs(long unit, const ConversationResult& asked);
    Outcome WriteUnit(long unit);
    void SetState(PortState state, long unit = 0);

    IStationContext& m_station;
    const std::size_t m_index;
    const PortInfo m_port;
    CSerialPort m_serial;
};

}  // namespace cli
