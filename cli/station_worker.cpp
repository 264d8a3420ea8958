#include "cli/station_worker.h"

#include <utility>
#include <vector>

#include "cli/station_platform.h"
#include "image/image.h"
#include "protocol/ack_waits.h"

namespace cli {
namespace {

using Wall = std::chrono::system_clock;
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

bool StationImage::Unchanged() const {
    FileIdentity now;
    return file.Identity(&now) && now == identity;
}

PortWorker::PortWorker(IStationContext& station, std::size_t index, PortInfo port)
    : m_station(station), m_index(index), m_port(std::move(port)) {
    m_serial.SetPortLister([port = m_port] { return std::vector<PortInfo>{port}; });
    m_serial.SetStopFlag(&m_station.Finishing());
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
        const Outcome outcome = current ? LeaveAsItIs(unit, *asked) : WriteUnit(unit);
        asked.reset();
        if (outcome == Outcome::Stopped || outcome == Outcome::NotTaken) {
            break;
        }
        if (outcome == Outcome::Failed || m_station.Force()) {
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
    // resets some boards.
    if (!m_serial.IsOpen() && m_serial.OpenPort(m_port.name.c_str(), DISCOVERY_BAUD) != SP_OK) {
        const bool there = station_platform::PortExists(m_port.name);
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
            const bool there = station_platform::PortExists(m_port.name);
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

PortWorker::Outcome PortWorker::LeaveAsItIs(long unit, const ConversationResult& asked) {
    UnitRecord r = m_station.NewRecord(m_index, unit);
    r.end = r.start;
    r.durationS = 0;
    r.outcome = OUTCOME_CURRENT;
    r.deviceStamp = ShownStamp(asked);
    m_station.Finished(m_index, r);
    SetState(PortState::AlreadyCurrent, unit);
    return Outcome::Current;
}

// Download, verification and record of one unit. The download runs on to its end at a first
// stop request, so that a unit is never left half written without need; a second one stops it.
PortWorker::Outcome PortWorker::WriteUnit(long unit) {
    const StationImage& image = m_station.Image();
    UnitRecord r = m_station.NewRecord(m_index, unit);
    const auto began = StationClock::now();
    auto finish = [&] {
        r.end = Wall::now();
        r.durationS = Seconds(StationClock::now() - began);
        m_station.Finished(m_index, r);
        if (r.outcome == OUTCOME_WRITTEN) {
            SetState(PortState::Written, unit);
            return Outcome::Written;
        }
        if (r.outcome == OUTCOME_STOPPED) {
            return Outcome::Stopped;
        }
        SetState(PortState::Failed, unit);
        return Outcome::Failed;
    };
    if (!image.Unchanged()) {
        // Every further unit would get another image than the one checked and recorded.
        m_station.StopTakingUnits();
        r.outcome = OUTCOME_FAILED;
        r.step = "file";
        r.reason = "the image file changed since the station started";
        return finish();
    }
    r.outcome = OUTCOME_STARTED;
    if (!m_station.Started(m_index, r)) {
        return Outcome::NotTaken;
    }
    SetState(PortState::Writing, unit);

    m_serial.SetStopFlag(&m_station.HardStop());
    DbFile view;
    view.OpenView(image.file);
    ProgressSink sink(m_station, m_index);
    ConversationResult result = RunDownload(m_serial, view, image.path, sink);
    if (result.ackWaits.count > 0) {
        r.ackWaitMs = result.ackWaits.medianMs;
    }
    const std::string hint = AckWaitHint(result.ackWaits, m_port.name);
    if (!hint.empty()) {
        m_station.Hint(m_index, hint);
    }
    if (result.ok && !image.Unchanged()) {
        // What the unit got may be neither the old file nor the new one.
        m_station.StopTakingUnits();
        result.ok = false;
        r.step = "file";
        r.reason = "the image file changed while it was written";
    }
    if (!result.ok) {
        r.outcome = result.reason == FailReason::Stopped ? OUTCOME_STOPPED : OUTCOME_FAILED;
        if (r.reason.empty()) {
            r.reason = result.Describe();
            r.step = result.step;
        }
        if (result.step == BLOCK_STEP) {
            r.block = result.block;
        }
    } else {
        SetState(PortState::Verifying, unit);
        const ConversationResult v = RunVersionQuery(m_serial);
        if (v.ok || !v.stampText.empty()) {
            r.deviceStamp = ShownStamp(v);
        }
        if (v.ok && v.stampText == image.stampText) {
            r.outcome = OUTCOME_WRITTEN;
        } else {
            r.outcome = v.reason == FailReason::Stopped ? OUTCOME_STOPPED : OUTCOME_FAILED;
            r.step = "verify";
            r.reason = "verify failed: the device reports " + ShownStamp(v);
            if (!v.ok) {
                r.reason += " (" + v.Describe() + ")";
            }
        }
    }
    m_serial.SetStopFlag(&m_station.Finishing());
    return finish();
}

}  // namespace cli
