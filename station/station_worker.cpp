#include "station/station_worker.h"

#include <utility>
#include <vector>

#include "image/image.h"
#include "protocol/ack_waits.h"
#include "station/station_platform.h"

namespace station {
namespace {

using Wall = std::chrono::system_clock;
using records::Outcome;
using records::UnitRecord;
using Millis = std::chrono::milliseconds;

// A port that is there but cannot be opened now, or is not there, is looked at again after this.
constexpr Millis ABSENT_RETRY{200};
// The longest one listen lasts before the loop looks around again.
constexpr Millis HEAR_SPAN{250};
constexpr std::uint32_t LISTEN_WAIT_MS = 100;
// While a unit that holds the image stays and beacons, it is asked for its stamp this often, so
// that one swapped in without a pause is found by its stamp.
constexpr Millis ASK_AGAIN{2000};
// A beacon after a pause this long is asked about at once: the unit has restarted, or another
// has come.
constexpr Millis BEACON_AFTER_PAUSE{250};
// A failed unit (and with --force any unit) has left once its port has been silent this long.
constexpr Millis QUIET_FOR{1000};
// A unit that holds the image has left once its port has been silent this long: longer than a
// unit takes to restart and apply its image.
constexpr Millis GONE_AFTER{5000};
// A unit that beacons but keeps failing the version query in place of one that held the image
// is taken for another unit after this many tries: writing it tells the operator what it is.
constexpr int UNANSWERED_ASKS = 3;

double Seconds(StationClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// No unit answered at all: the beacon heard was all there was, or the port went away.
bool NoUnit(const ConversationResult& r) {
    return r.reason == FailReason::NoDevice || r.reason == FailReason::PortGone;
}

// A worker's download progress, into its port's status.
class ProgressSink : public IConversationSink {
  public:
    ProgressSink(IStationContext& station, std::size_t port) : m_station(station), m_port(port) {}
    void SetProgressRange(std::uint32_t maximum) override {
        m_station.Progress(m_port, true, maximum);
    }
    void SetProgressPos(std::uint32_t pos) override { m_station.Progress(m_port, false, pos); }

  private:
    IStationContext& m_station;
    std::size_t m_port;
};

}  // namespace

const char* PortStateWord(PortState state) {
    switch (state) {
        case PortState::Waiting:
            return "waiting";
        case PortState::Asking:
            return "asking";
        case PortState::Writing:
            return "writing";
        case PortState::Verifying:
            return "verifying";
        case PortState::Written:
            return "written";
        case PortState::AlreadyCurrent:
            return "already current";
        case PortState::Failed:
            return "failed";
        case PortState::Done:
            return "done";
    }
    return "";
}

const char* PortStateText(PortState state) {
    switch (state) {
        case PortState::Waiting:
            return "waiting for a unit";
        case PortState::Asking:
            return "asking the unit for its stamp";
        case PortState::Writing:
            return "writing";
        case PortState::Verifying:
            return "verifying";
        case PortState::Written:
            return "written: take the unit away";
        case PortState::AlreadyCurrent:
            return "already current: take the unit away";
        case PortState::Failed:
            return "failed: remove the unit";
        case PortState::Done:
            return "done";
    }
    return "";
}

PortWorker::PortWorker(IStationContext& station, std::size_t index, PortInfo port)
    : m_station(station), m_index(index), m_port(std::move(port)) {
    m_serial.SetPortLister([port = m_port] { return std::vector<PortInfo>{port}; });
    m_serial.SetStopFlag(&m_station.Finishing());
}

bool PortWorker::Locate() {
    std::string name = m_station.PortNow(m_index, m_port.name);
    if (name != m_port.name) {
        m_port.name = std::move(name);
        m_serial.SetPortLister([port = m_port] { return std::vector<PortInfo>{port}; });
    }
    return !m_port.name.empty();
}

void PortWorker::SetState(PortState state, long unit) {
    m_station.SetState(m_index, state, unit);
}

// The stamp decides, not the silence: a unit is asked for its stamp when it comes; one that
// holds the image already is left as it is, any other is written. A unit that holds the image
// (written now, or before) is left alone while it stays, whatever it does, and watched for
// another taking its place. A unit whose download or verification failed is never written
// again before its port has been quiet for a second. With --force every unit is written, and a
// unit has left once its port has been quiet for a second.
void PortWorker::Run() {
    const StationImage& image = m_station.Image();
    std::optional<ConversationResult> asked;
    while (!m_station.Finishing()) {
        if (!asked) {
            SetState(PortState::Waiting);
            if (!WaitForBeacon()) {
                break;
            }
            if (!m_station.Force()) {
                SetState(PortState::Asking);
                asked = Ask();
                if (asked->reason == FailReason::Stopped) {
                    break;
                }
                if (NoUnit(*asked)) {
                    asked.reset();
                    continue;
                }
            }
        }
        const bool current = asked && asked->ok && asked->stampText == image.stampText;
        const long unit = m_station.ClaimUnit();
        if (unit == 0) {
            break;
        }
        const UnitEnd end = current ? LeaveAsItIs(unit, *asked) : WriteUnit(unit);
        asked.reset();
        if (end == UnitEnd::Stopped || end == UnitEnd::NotTaken) {
            break;
        }
        if (end == UnitEnd::Failed || m_station.Force()) {
            WaitUntilQuiet();
        } else {
            asked = Watch();
        }
    }
    m_serial.ClosePort();
    SetState(PortState::Done);
}

PortWorker::Heard PortWorker::Hear(StationClock::duration span) {
    if (m_station.Finishing()) {
        return Heard::Stopped;
    }
    // The port stays open while it is listened to: every open toggles its modem lines, which
    // resets some boards. A slot's port is looked for again before each open: its adapter may
    // have come back under another name.
    if (!m_serial.IsOpen() && !Locate()) {
        m_station.Pause(ABSENT_RETRY);
        return Heard::Vanished;
    }
    if (!m_serial.IsOpen() && m_serial.OpenPort(m_port.name.c_str(), DISCOVERY_BAUD) != SP_OK) {
        const bool there = PortExists(m_port.name);
        m_station.Pause(ABSENT_RETRY);
        return there ? Heard::Busy : Heard::Vanished;
    }
    const auto until = StationClock::now() + span;
    while (!m_station.Finishing() && StationClock::now() < until) {
        std::uint8_t b = 0;
        if (m_serial.WaitByte(LISTEN_WAIT_MS, &b)) {
            if (b == BEACON) {
                return Heard::Beacon;
            }
            continue;  // noise
        }
        if (m_serial.PortGone()) {
            m_serial.ClosePort();
            const bool there = PortExists(m_port.name);
            m_station.Pause(ABSENT_RETRY);
            return there ? Heard::Busy : Heard::Vanished;
        }
    }
    return m_station.Finishing() ? Heard::Stopped : Heard::Silence;
}

bool PortWorker::WaitForBeacon() {
    for (;;) {
        switch (Hear(HEAR_SPAN)) {
            case Heard::Beacon:
                return true;
            case Heard::Stopped:
                return false;
            default:
                break;
        }
    }
}

void PortWorker::WaitUntilQuiet() {
    auto lastBeacon = StationClock::now();
    for (;;) {
        const Heard heard = Hear(HEAR_SPAN);
        const auto now = StationClock::now();
        switch (heard) {
            case Heard::Stopped:
            case Heard::Vanished:
                return;
            case Heard::Beacon:
            case Heard::Busy:  // there but not to be opened now: no sign that the unit left
                lastBeacon = now;
                break;
            case Heard::Silence:
                if (now - lastBeacon >= QUIET_FOR) {
                    return;
                }
                break;
        }
    }
}

std::optional<ConversationResult> PortWorker::Watch() {
    const std::string& imageStamp = m_station.Image().stampText;
    auto lastBeacon = StationClock::now();
    auto lastAsk = lastBeacon;
    int unanswered = 0;
    while (!m_station.Finishing()) {
        const Heard heard = Hear(HEAR_SPAN);
        const auto now = StationClock::now();
        if (heard == Heard::Stopped || heard == Heard::Vanished) {
            return std::nullopt;
        }
        if (heard == Heard::Busy) {
            lastBeacon = now;
            continue;
        }
        if (heard == Heard::Silence) {
            if (now - lastBeacon >= GONE_AFTER) {
                return std::nullopt;
            }
            continue;
        }
        const bool afterPause = now - lastBeacon >= BEACON_AFTER_PAUSE;
        lastBeacon = now;
        if (!afterPause && now - lastAsk < ASK_AGAIN) {
            continue;
        }
        const ConversationResult q = Ask();
        lastBeacon = lastAsk = StationClock::now();
        if (q.reason == FailReason::Stopped) {
            return std::nullopt;
        }
        if (q.ok && q.stampText == imageStamp) {
            unanswered = 0;  // still a unit that holds the image: this one, or one just like it
            continue;
        }
        if (NoUnit(q)) {
            continue;  // it has gone quiet: the silence decides
        }
        if (q.ok || q.reason == FailReason::InvalidStamp || ++unanswered >= UNANSWERED_ASKS) {
            return q;  // another stamp, or none: another unit
        }
    }
    return std::nullopt;
}

ConversationResult PortWorker::Ask() {
    return RunVersionQuery(m_serial);
}

PortWorker::UnitEnd PortWorker::LeaveAsItIs(long unit, const ConversationResult& asked) {
    UnitRecord r = m_station.NewRecord(m_index, unit);
    r.end = r.start;
    r.durationS = 0;
    r.outcome = Outcome::Current;
    r.deviceStamp = ShownStamp(asked);
    m_station.Finished(m_index, r);
    SetState(PortState::AlreadyCurrent, unit);
    return UnitEnd::Current;
}

// Download, verification and record of one unit. The download runs on to its end at a first
// stop request, so that a unit is never left half written without need; a second one stops it.
PortWorker::UnitEnd PortWorker::WriteUnit(long unit) {
    UnitRecord r = m_station.NewRecord(m_index, unit);
    const auto began = StationClock::now();
    // Every further unit would get another image than the one checked and recorded.
    if (!ImageAsChecked(r, "the image file changed since the station started")) {
        return Finish(r, began);
    }
    r.outcome = Outcome::Started;
    if (!m_station.Started(m_index, r)) {
        return UnitEnd::NotTaken;
    }
    SetState(PortState::Writing, unit);
    m_serial.SetStopFlag(&m_station.HardStop());
    if (Download(r)) {
        SetState(PortState::Verifying, unit);
        Verify(r);
    }
    m_serial.SetStopFlag(&m_station.Finishing());
    return Finish(r, began);
}

bool PortWorker::ImageAsChecked(UnitRecord& r, const char* reason) {
    if (m_station.Image().Unchanged()) {
        return true;
    }
    m_station.StopTakingUnits();
    r.outcome = Outcome::Failed;
    r.step = "file";
    r.reason = reason;
    return false;
}

bool PortWorker::Download(UnitRecord& r) {
    const StationImage& image = m_station.Image();
    // Through the station's own handle: a file put in the image's place is not read.
    DbFile view;
    if (!view.OpenView(image.file)) {
        r.outcome = Outcome::Failed;
        r.step = "file";
        r.reason = "the image file could not be read";
        return false;
    }
    ProgressSink sink(m_station, m_index);
    const ConversationResult result = RunDownload(m_serial, view, image.path, sink);
    if (result.ackWaits.count > 0) {
        r.ackWaitMs = result.ackWaits.medianMs;
    }
    const std::string hint = AckWaitHint(result.ackWaits, m_port.name);
    if (!hint.empty()) {
        m_station.Hint(m_index, hint);
    }
    if (!result.ok) {
        r.outcome = result.reason == FailReason::Stopped ? Outcome::Stopped : Outcome::Failed;
        r.reason = result.Describe();
        r.step = result.step;
        if (result.step == BLOCK_STEP) {
            r.block = result.block;
        }
        return false;
    }
    // What the unit got may be neither the old file nor the new one.
    return ImageAsChecked(r, "the image file changed while it was written");
}

void PortWorker::Verify(UnitRecord& r) {
    const StampCheck check = VerifyStamp(m_serial, m_station.Image().stampText);
    const ConversationResult& v = check.asked;
    if (v.ok || !v.stampText.empty()) {
        r.deviceStamp = ShownStamp(v);
    }
    if (check.matches) {
        r.outcome = Outcome::Written;
        return;
    }
    r.outcome = v.reason == FailReason::Stopped ? Outcome::Stopped : Outcome::Failed;
    r.step = "verify";
    r.reason = check.Failure();
    if (!v.ok) {
        r.reason += " (" + v.Describe() + ")";
    }
}

PortWorker::UnitEnd PortWorker::Finish(UnitRecord& r, StationClock::time_point began) {
    r.end = Wall::now();
    r.durationS = Seconds(StationClock::now() - began);
    m_station.Finished(m_index, r);
    switch (r.outcome) {
        case Outcome::Written:
            SetState(PortState::Written, r.unit);
            return UnitEnd::Written;
        case Outcome::Stopped:
            return UnitEnd::Stopped;
        default:
            SetState(PortState::Failed, r.unit);
            return UnitEnd::Failed;
    }
}

}  // namespace station
