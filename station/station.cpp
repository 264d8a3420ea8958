#include "station/station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "image/image.h"
#include "records/database.h"
#include "records/record_log.h"
#include "station/console.h"
#include "station/record_fanout.h"
#include "station/station_image.h"
#include "station/station_platform.h"
#include "station/station_worker.h"

namespace station {
namespace {

using Clock = StationClock;
using Wall = std::chrono::system_clock;

// A message on stderr, after the program's name.
using Say = std::function<void(const std::string&)>;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// "20261212T163015Z-3f9a1c": when the run began, and enough chance to tell apart two runs that
// began in the same second.
std::string NewRunId() {
    const std::string utc = records::FormatUtc(Wall::now());  // 2026-12-12T16:30:15.123Z
    std::string compact;
    for (char c : utc.substr(0, 19)) {
        if (c != '-' && c != ':') {
            compact += c;
        }
    }
    std::random_device random;
    char tail[16];
    std::snprintf(tail, sizeof tail, "Z-%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    return compact + tail;
}

// "1 unit", "3 units".
std::string Units(long n) {
    return std::to_string(n) + (n == 1 ? " unit" : " units");
}

// A word of a command for the operator to paste: as it is when a shell reads nothing into it,
// quoted otherwise.
std::string ShellWord(const std::string& word) {
    const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:=@%+,";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) {
        return word;
    }
#ifdef _WIN32
    return "\"" + word + "\"";
#else
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
#endif
}

struct PortStatus {
    PortState state = PortState::Waiting;
    long unit = 0;
    std::uint32_t pos = 0;
    std::uint32_t maximum = 0;
    Clock::time_point writingSince;
    long lastUnit = 0;
    std::string lastOutcome;
    std::string lastReason;
    bool hinted = false;  // the port's adapter hint has been said
};

// The station's core: the units, the ports' states, the stop rules. Its records go through the
// fan-out; what happens is told to the watchers.
class Station : public IStationContext {
  public:
    Station(const StationOptions& options, std::vector<PortInfo> ports, StationImage& image,
            RecordFanout& records)
        : m_options(options),
          m_ports(std::move(ports)),
          m_image(image),
          m_records(records),
          m_run(NewRunId()),
          m_host(platform::HostName()),
          m_status(m_ports.size()) {}

    void Watch(IStationWatcher* watcher) { m_watchers.push_back(watcher); }

    // True when every unit was written and verified.
    bool Run() {
        // Before any thread of the station starts.
        const platform::StopRequests stops([this](int count) { OnStopRequest(count); });
        m_started = Clock::now();
        for (IStationWatcher* w : m_watchers) {
            w->Attach([this] { return View(); });
        }
        for (DatabaseFollower* f : m_records.Followers()) {
            f->Start([this, f](bool behind, long units, const std::string& reason) {
                DatabaseChanged(*f, behind, units, reason);
            });
        }
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            workers.emplace_back(
                [this, i, port = m_ports[i]] { PortWorker(*this, i, port).Run(); });
        }
        for (std::thread& w : workers) {
            w.join();
        }
        const bool recordsCurrent = FinishFollowers();
        m_allDone = true;
        Changed();
        for (IStationWatcher* w : m_watchers) {
            w->Detach();
        }
        std::lock_guard<std::mutex> lock(m_mu);
        return m_totals.failed == 0 && m_totals.stopped == 0 && !m_recordFailed && recordsCurrent;
    }

    StationView View() {
        StationView v;
        v.run = m_run;
        v.host = m_host;
        v.imagePath = m_image.path;
        v.imageStamp = FormatStamp(m_image.stampText);
        v.imageSha256 = m_image.sha256;
        v.imageSize = m_image.size;
        const auto now = Clock::now();
        v.runSeconds = Seconds(now - m_started);
        v.finishing = m_finishing;
        v.done = m_allDone;
        for (DatabaseFollower* f : m_records.Followers()) {
            const DatabaseFollower::State state = f->Now();
            v.databases.push_back({f->Name(), state.behind, state.units, state.reason});
        }
        std::lock_guard<std::mutex> lock(m_mu);
        v.totals = m_totals;
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            const PortStatus& s = m_status[i];
            StationPortView p;
            p.port = m_ports[i].name;
            p.adapter = m_ports[i].description;
            p.state = PortStateWord(s.state);
            p.stateText = PortStateText(s.state);
            if (!Slots().empty()) {
                p.slot = Slots()[i].name;
                if (p.port.empty() && s.state != PortState::Done) {
                    p.state = "empty";
                    p.stateText = "empty: no adapter in this slot";
                }
            }
            p.unit = s.unit;
            p.pos = s.pos;
            p.maximum = s.maximum;
            if (s.state == PortState::Writing) {
                p.writingSeconds = Seconds(now - s.writingSince);
            }
            p.lastUnit = s.lastUnit;
            p.lastOutcome = s.lastOutcome;
            p.lastReason = s.lastReason;
            v.ports.push_back(std::move(p));
        }
        return v;
    }

    // ---------------------------------------------------------------- IStationContext
    const std::atomic<bool>& Finishing() const override { return m_finishing; }
    const std::atomic<bool>& HardStop() const override { return m_hardStop; }
    bool Force() const override { return m_options.force; }
    const StationImage& Image() const override { return m_image; }

    long ClaimUnit() override {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_finishing || (m_options.count > 0 && m_claimed >= m_options.count)) {
            return 0;
        }
        ++m_claimed;
        if (m_options.count > 0 && m_claimed == m_options.count) {
            m_finishing = true;  // the others stop waiting; units in progress go on
            m_wake.notify_all();
        }
        return m_claimed;
    }

    void StopTakingUnits() override {
        m_finishing = true;
        m_wake.notify_all();
        Changed();
    }

    records::UnitRecord NewRecord(std::size_t port, long unit) override {
        records::UnitRecord r;
        r.run = m_run;
        r.host = m_host;
        r.start = Wall::now();
        {
            std::lock_guard<std::mutex> lock(m_mu);
            r.port = m_ports[port].name;
        }
        if (!Slots().empty()) {
            r.slot = Slots()[port].name;
        }
        // Read now: the fixture's adapter may have been changed since the last unit.
        const PortAdapter adapter = AdapterOf(r.port);
        r.usbSerial = adapter.serial;
        r.usbLocation = adapter.location;
        r.unit = unit;
        r.imagePath = m_image.path;
        r.imageSize = m_image.size;
        r.imageStamp = FormatStamp(m_image.stampText);
        r.imageSha256 = m_image.sha256;
        return r;
    }

    // A unit whose started record a store refuses is not written, and the station stops
    // taking units.
    bool Started(std::size_t, const records::UnitRecord& r) override {
        std::string error;
        if (!m_records.Started(r, &error)) {
            RecordFailed(error);
            return false;
        }
        Tell({StationEvent::Kind::UnitStarted, r.port, {}, &r, r.slot});
        return true;
    }

    void Finished(std::size_t port, const records::UnitRecord& r) override {
        std::string error;
        const bool kept = m_records.Finished(r, &error);
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // A unit counts as it ended only once its final record is kept in every store; until
            // then it is what its records say, started and never ended.
            m_totals.Add(kept ? r.outcome : records::Outcome::Started);
            m_status[port].lastUnit = r.unit;
            m_status[port].lastOutcome = records::OutcomeWord(r.outcome);
            m_status[port].lastReason = r.reason;
        }
        Changed();
        Tell({StationEvent::Kind::UnitFinished, r.port, {}, &r, r.slot});
        if (!kept) {
            RecordFailed(error);
        }
    }

    void SetState(std::size_t port, PortState state, long unit) override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_status[port].state = state;
            if (unit != 0) {
                m_status[port].unit = unit;
            }
            if (state == PortState::Writing) {
                m_status[port].pos = 0;
                m_status[port].maximum = 0;
                m_status[port].writingSince = Clock::now();
            }
        }
        Changed();
    }

    void Hint(std::size_t port, const std::string& text) override {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (std::exchange(m_status[port].hinted, true)) {
                return;
            }
            name = m_ports[port].name;
        }
        Tell({StationEvent::Kind::PortHint, name, text, nullptr,
              Slots().empty() ? std::string() : Slots()[port].name});
    }

    void Progress(std::size_t port, bool range, std::uint32_t value) override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            (range ? m_status[port].maximum : m_status[port].pos) = value;
        }
        Changed();
    }

    void Pause(Clock::duration d) override {
        std::unique_lock<std::mutex> lock(m_mu);
        m_wake.wait_for(lock, d, [this] { return m_finishing.load(); });
    }

    // A slot's port is found again whenever its worker is to open it: a vanished adapter may be
    // back under another name, an empty slot may have got its adapter. The system's view is
    // looked at anew each time: one kept from a moment ago may name a port that has since been
    // given to another slot's adapter, whose unit would then be written under this slot. (A
    // worker retries an absent port only every ABSENT_RETRY.)
    std::string PortNow(std::size_t port, const std::string& last) override {
        if (Slots().empty()) {
            return last;
        }
        SlotResolution resolution;
        {
            std::lock_guard<std::mutex> lock(m_resolveMu);
            resolution = ResolveSlots(Slots(), LookAtPorts(Slots()));
        }
        for (const std::string& problem : resolution.problems) {
            bool said = false;
            {
                std::lock_guard<std::mutex> lock(m_mu);
                said = !m_saidProblems.insert(problem).second;
            }
            if (!said) {
                Tell({StationEvent::Kind::Notice, {}, problem});
            }
        }
        const SlotCandidate& now = resolution.ports[port];
        bool moved = false;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            moved = m_ports[port].name != now.name;
            m_ports[port].name = now.name;
            m_ports[port].description = now.description;
        }
        if (moved) {
            Changed();
        }
        return now.name;
    }

  private:
    const std::vector<Slot>& Slots() const { return m_options.slots; }

    void Changed() {
        for (IStationWatcher* w : m_watchers) {
            w->Changed();
        }
    }

    void Tell(const StationEvent& event) {
        for (IStationWatcher* w : m_watchers) {
            w->Event(event);
        }
    }

    // ---------------------------------------------------------------- stop requests
    // The first lets the units in progress finish; the second stops them at their next wait.
    void OnStopRequest(int count) {
        if (count == 1) {
            StopTakingUnits();
            Tell({StationEvent::Kind::Notice,
                  {},
                  "stopping: the units in progress finish first (Ctrl-C again to stop them)"});
        } else {
            m_hardStop = true;
            Tell({StationEvent::Kind::Notice,
                  {},
                  "stopping the units in progress at their next wait"});
        }
    }

    // ---------------------------------------------------------------- databases beside the log
    // Said once as it falls behind, and once as it is current again.
    void DatabaseChanged(const DatabaseFollower& f, bool behind, long units,
                         const std::string& reason) {
        Changed();
        if (behind) {
            Tell({StationEvent::Kind::DatabaseBehind,
                  {},
                  "the database " + f.Name() + " is " + Units(units) + " behind (" + reason +
                      "): the station goes on, with its units in the log, and tries the "
                      "database again in the background"});
        } else {
            Tell({StationEvent::Kind::DatabaseCurrent,
                  {},
                  "the database " + f.Name() + " is current again: " + Units(units) +
                      " taken from the log"});
        }
    }

    // One more try for each database that is behind; true when every one has all the units.
    // Those left behind are said with the command that adds their units.
    bool FinishFollowers() {
        bool current = true;
        for (DatabaseFollower* f : m_records.Followers()) {
            const DatabaseFollower::State state = f->Finish();
            if (!state.behind) {
                continue;
            }
            current = false;
            const std::string log = std::filesystem::absolute(m_options.logPath).string();
            std::string command = m_options.programName + " import " + ShellWord(log) + " --db " +
                                  ShellWord(f->Name());
            Tell({StationEvent::Kind::DatabaseLeftBehind,
                  {},
                  "the database " + f->Name() + " is still " + Units(state.units) + " behind (" +
                      state.reason + "); the log has them, and `" + command + "` adds them" +
                      (f->Name().find("***") != std::string::npos
                           ? " (with the password in place of ***)"
                           : "")});
        }
        return current;
    }

    // No unit without its record: the station stops taking units.
    void RecordFailed(const std::string& error) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_recordFailed = true;
        }
        StopTakingUnits();
        Tell({StationEvent::Kind::Problem, {}, error});
    }

    const StationOptions& m_options;
    std::vector<PortInfo> m_ports;  // the port each worker is on now; guarded by m_mu
    StationImage& m_image;
    RecordFanout& m_records;
    const std::string m_run;
    const std::string m_host;
    std::vector<IStationWatcher*> m_watchers;

    std::mutex m_mu;
    std::condition_variable m_wake;
    std::vector<PortStatus> m_status;
    long m_claimed = 0;
    records::OutcomeCounts m_totals;
    bool m_recordFailed = false;
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_hardStop{false};
    std::atomic<bool> m_allDone{false};
    Clock::time_point m_started;

    std::mutex m_resolveMu;  // one look at the system's ports at a time; taken before m_mu, never
                             // within it
    std::set<std::string> m_saidProblems;  // guarded by m_mu
};

// The slots' ports at the start: one worker a slot, on the port its adapter is on (an empty name
// while there is none). A port that fits two slots, or a slot that fits two ports, is an error:
// nothing is touched then.
bool SlotPorts(const StationOptions& options, const Say& say, std::vector<PortInfo>* ports) {
    const SlotResolution resolution = ResolveSlots(options.slots, LookAtPorts(options.slots));
    for (const std::string& problem : resolution.problems) {
        say(problem);
    }
    if (!resolution.problems.empty()) {
        return false;
    }
    for (const SlotCandidate& c : resolution.ports) {
        if (!c.name.empty() && !FitsPortTable(c.name)) {
            say("port " + c.name + ": its name is too long for discovery");
            return false;
        }
        ports->push_back({c.name, c.description});
    }
    return true;
}

// The ports to work on: one worker a port, however often it was named; on the system's list
// only those on USB.
std::vector<PortInfo> StationPorts(const StationOptions& options, const Say& say) {
    std::vector<PortInfo> ports;
    for (const PortInfo& p : options.ports) {
        if (!FitsPortTable(p.name)) {
            say("port " + p.name + ": its name is too long for discovery");
        } else if (options.usbOnly && !AdapterOf(p.name).OnUsb()) {
            continue;  // a built-in port: taken only when named with --port
        } else if (std::none_of(ports.begin(), ports.end(),
                                [&p](const PortInfo& q) { return q.name == p.name; })) {
            ports.push_back(p);
        }
    }
    return ports;
}

}  // namespace

bool RunStation(const StationOptions& options, const std::vector<IStationWatcher*>& watchers) {
    const Say say = [&options](const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", options.programName.c_str(), text.c_str());
    };
    platform::IgnoreWriteSignals();
    std::vector<PortInfo> ports;
    if (!options.slots.empty()) {
        if (!SlotPorts(options, say, &ports)) {
            return false;
        }
    } else {
        ports = StationPorts(options, say);
    }
    if (ports.empty()) {
        say(std::string("no port to work on") +
            (options.usbOnly ? ": no USB serial port is attached (name a built-in port with "
                               "--port)"
                             : ""));
        return false;
    }
    StationImage image;
    switch (CheckImage(options.image, &image)) {
        case ImageCheck::Pass:
            break;
        case ImageCheck::OpenFailed:
            std::fprintf(stderr, "%s\n", MSG_FILE_OPEN_FAILED);
            return false;
        case ImageCheck::NotCorrect:
            std::fprintf(stderr, "%s\n", MSG_NOT_CORRECT_FILE);
            return false;
        case ImageCheck::ReadFailed:
            say("reading the DB file failed");
            return false;
    }
    records::RecordLog log;
    std::vector<records::IRecordStore*> stores;
    std::uint64_t logFrom = 0;
    if (!options.logPath.empty()) {
        std::string error;
        if (!log.Open(options.logPath, &error)) {
            say(error);
            return false;
        }
        stores.push_back(&log);
        logFrom = log.End();  // the lines before are earlier runs'
    }
    // Every database opened, and its schema set up, before any device is touched.
    std::vector<std::unique_ptr<records::RecordDatabase>> databases;
    for (const std::string& target : options.databases) {
        std::string error;
        std::error_code ec;
        if (!options.logPath.empty() && std::filesystem::equivalent(target, options.logPath, ec)) {
            // SQLite would take the log's file for its own, and the log's lines would then
            // corrupt the database.
            say(records::RedactedUrl(target) + " is the log; the database needs a file of its own");
            return false;
        }
        databases.push_back(records::OpenRecordDatabase(target, records::Access::Write, &error));
        if (databases.back() == nullptr) {
            say(error);
            return false;
        }
    }
    // With a log, a unit waits for its line there only, and a database that fails stops nothing;
    // without one, it waits for its row in every database, and one that fails stops the station.
    std::vector<std::unique_ptr<DatabaseFollower>> followers;
    std::vector<DatabaseFollower*> following;
    for (const auto& db : databases) {
        if (log.IsOpen()) {
            followers.push_back(std::make_unique<DatabaseFollower>(*db, options.logPath, logFrom));
            following.push_back(followers.back().get());
        } else {
            stores.push_back(db.get());
        }
    }
    RecordFanout fanout(std::move(stores), &log, std::move(following));
    Station station(options, std::move(ports), image, fanout);
    Console console(options.programName, platform::StdoutIsTerminal(), !fanout.Empty(),
                    [&station] { station.StopTakingUnits(); });
    station.Watch(&console);
    for (IStationWatcher* w : watchers) {
        station.Watch(w);
    }
    return station.Run();
}

}  // namespace station
