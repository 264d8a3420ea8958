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

#include "image/db_file.h"
#include "protocol/conversation.h"
#include "records/unit_record.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"
#include "station/station_image.h"

namespace station {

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
    virtual records::UnitRecord NewRecord(std::size_t port, long unit) = 0;
    // The unit's started record; false when it could not be kept (the unit is not touched then).
    virtual bool Started(std::size_t port, const records::UnitRecord& record) = 0;
    virtual void Finished(std::size_t port, const records::UnitRecord& record) = 0;
    virtual void SetState(std::size_t port, PortState state, long unit) = 0;
    // Something the operator should know of a port (its adapter holds the replies back); said
    // once a port.
    virtual void Hint(std::size_t port, const std::string& text) = 0;
    virtual void Progress(std::size_t port, bool range, std::uint32_t value) = 0;
    // Sleeps for d, or less once the station is finishing.
    virtual void Pause(StationClock::duration d) = 0;
    // The port a worker is to open now, its last one being `last`: with slots, the one its
    // slot's adapter is on now (empty while there is none); without, the port it has.
    virtual std::string PortNow(std::size_t port, const std::string& last) {
        (void)port;
        return last;
    }
};

class PortWorker {
  public:
    PortWorker(IStationContext& station, std::size_t index, PortInfo port);
    // The unit loop, until the station is finishing.
    void Run();

  private:
    enum class Heard { Beacon, Silence, Vanished, Busy, Stopped };
    // How a unit ended for the worker: NotTaken when its started record could not be kept.
    enum class UnitEnd { Written, Current, Failed, Stopped, NotTaken };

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
    UnitEnd LeaveAsItIs(long unit, const ConversationResult& asked);
    UnitEnd WriteUnit(long unit);
    // Its steps. Whether the image is still the file checked at the start; if not, the unit
    // fails for reason and the station takes no further unit.
    bool ImageAsChecked(records::UnitRecord& r, const char* reason);
    // True when the image went in; otherwise r says how it ended.
    bool Download(records::UnitRecord& r);
    // The device must now report the image's stamp.
    void Verify(records::UnitRecord& r);
    // The final record kept, the port's state set.
    UnitEnd Finish(records::UnitRecord& r, std::chrono::steady_clock::time_point began);
    void SetState(PortState state, long unit = 0);
    // The port to open now, as the station says; false while there is none.
    bool Locate();

    IStationContext& m_station;
    const std::size_t m_index;
    PortInfo m_port;  // changes only while the port is closed
    CSerialPort m_serial;
};

}  // namespace station
