/*
 * Runs the writing station: one worker thread per port writes units from a single checked image,
 * while the station counts outcomes, keeps records and shows progress. RunStation filters the
 * named ports and drops duplicates, checks and hashes the image, opens the log and then each
 * database as record stores, and hands them all to a Station. Station::Run starts the stop-signal
 * thread first, then one PortWorker per port and, on a terminal, a redraw thread; it joins the
 * workers and prints a summary whose result is the exit code. Workers call back through
 * IStationContext to claim unit numbers, write started and final records, and report state and
 * progress. m_mu guards the counts and per-port status, and m_printMu guards all output.
 */
#include "cli/station.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "cli/record.h"
#include "cli/sha256.h"
#include "cli/station_platform.h"
#include "cli/station_worker.h"
#include "image/db_file.h"
#include "image/image.h"
#include "protocol/conversation.h"
#include "records/database.h"

namespace cli {
namespace {

using Clock = StationClock;
using Wall = std::chrono::system_clock;

// How often the terminal's status lines are redrawn when nothing wakes the display thread sooner.
constexpr std::chrono::milliseconds REDRAW{250};

// Steady-clock spans as fractional seconds, for the view, the status and the summary.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The selection and download checks, once, and the image's size and SHA-256, all through the
// handle that the station then keeps open for its whole run. Prints the reason and returns false
// when the file may not be written.
bool CheckImage(const std::string& path, StationImage* image) {
    // The handle stays open in image, which outlives the station; the checks and the hash all read
    // through it.
    DbFile& file = image->file;
    if (!file.Open(path)) {
        std::fprintf(stderr, "%s\n", MSG_FILE_OPEN_FAILED);
        return false;
    }
    const SelectionCheck selection = CheckForSelection(file);
    // The download check runs only after selection passes; otherwise it stays default-constructed,
    // and either check failing gives the same message.
    const DownloadCheck download =
        selection.result == CheckResult::Pass ? CheckForDownload(file) : DownloadCheck{};
    if (selection.result != CheckResult::Pass || download.result != CheckResult::Pass) {
        std::fprintf(stderr, "%s\n", MSG_NOT_CORRECT_FILE);
        return false;
    }
    Sha256 sha;
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::uint64_t size = 0;
    // Seeking back to 0 makes the hash cover the whole file, whatever position the checks left.
    if (!file.Seek(0) || !file.Identity(&image->identity)) {
        std::fprintf(stderr, "dbloader-cli: reading the DB file failed\n");
        return false;
    }
    for (;;) {
        // The loop treats a negative count as a read error and 0 as the end of the file; size is
        // summed from these reads.
        const long n = file.Read(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (n < 0) {
            std::fprintf(stderr, "dbloader-cli: reading the DB file failed\n");
            return false;
        }
        if (n == 0) {
            break;
        }
        sha.Update(chunk.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    std::error_code ec;
    // On error the path is kept as given; otherwise it is made absolute and normalized, so
    // /work/./a/../img.db becomes /work/img.db.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    image->path = ec ? path : absolute.lexically_normal().string();
    image->size = size;
    image->stampText = selection.stampText;
    image->sha256 = sha.HexFinal();
    return true;
}

// "20261212T163015Z-3f9a1c": when the run began, and enough chance to tell apart two runs that
// began in the same second.
std::string NewRunId() {
    const std::string utc = UtcText(Wall::now());  // 2026-12-12T16:30:15.123Z
    std::string compact;
    // The first 19 characters run up to the whole seconds; dropping '-' and ':' turns T16:30:15
    // into T163015.
    for (char c : utc.substr(0, 19)) {
        if (c != '-' && c != ':') {
            compact += c;
        }
    }
    std::random_device random;
    char tail[16];
    // The mask keeps 24 random bits, printed as exactly six hex digits with leading zeros.
    std::snprintf(tail, sizeof tail, "Z-%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    return compact + tail;
}

// Per-port state for the view and the status lines, guarded by m_mu; Draw copies the whole vector
// under the lock and formats from the copy.
struct PortStatus {
    PortState state = PortState::Waiting;
    long unit = 0;
    // Progress position and range from the worker; both return to 0 when writing starts, and a
    // maximum of 0 shows as 0%.
    std::uint32_t pos = 0;
    std::uint32_t maximum = 0;
    Clock::time_point writingSince;
    std::string last;  // the last unit's result
    long lastUnit = 0;
    std::string lastOutcome;
    std::string lastReason;
    bool hinted = false;  // the port's adapter hint has been said
};

// Shared state for the port workers and the display; its IStationContext methods are called from
// the worker threads.
class Station : public IStationContext {
  public:
    // The run id and host name are fixed here, so every record of this run carries the same ones;
    // m_status gets one entry per port, indexed like m_ports.
    Station(const StationOptions& options, std::vector<PortInfo> ports, StationImage& image,
            std::vector<IRecordStore*> stores, IStationWatcher* watcher)
        : m_options(options),
          m_ports(std::move(ports)),
          m_image(image),
          m_stores(std::move(stores)),
          m_run(NewRunId()),
          m_host(station_platform::HostName()),
          m_status(m_ports.size()),
          m_terminal(station_platform::StdoutIsTerminal()),
          m_watcher(watcher) {}

    // Order matters: signals are blocked before any thread starts, so only the stop thread takes
    // them; m_allDone is set only after every worker has joined, which ends the display loop; the
    // summary prints after the last redraw.
    int Run() {
        // Before any thread of the station starts.
        const station_platform::StopRequests stops([this](int count) { OnStopRequest(count); });
        m_started = Clock::now();
        if (m_watcher != nullptr) {
            // The watcher gets a callback that builds a fresh StationView each time it is called.
            m_watcher->Attach([this] { return View(); });
        }
        ListPorts();
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            // i indexes both m_ports and m_status for this worker.
            workers.emplace_back([this, i] { PortWorker(*this, i, m_ports[i]).Run(); });
        }
        std::thread display;
        if (m_terminal) {
            display = std::thread([this] { Display(); });
        }
        for (std::thread& w : workers) {
            w.join();
        }
        // Set after all the joins, so the display's last Draw shows every port's final state; the
        // notify wakes it early from its wait.
        m_allDone = true;
        m_wake.notify_all();
        if (display.joinable()) {
            display.join();
        }
        const int status = Summary();
        if (m_watcher != nullptr) {
            // A last Changed after the summary lets the watcher see done set before it is
            // detached.
            m_watcher->Changed();
            m_watcher->Detach();
        }
        return status;
    }

    // The image fields are fixed for the run and the flags are atomic; the counters and per-port
    // status are copied under m_mu, so they agree with one another.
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
        std::lock_guard<std::mutex> lock(m_mu);
        v.written = m_written;
        v.current = m_current;
        v.failed = m_failed;
        v.stopped = m_stopped;
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            const PortStatus& s = m_status[i];
            StationPortView p;
            p.port = m_ports[i].name;
            p.adapter = m_ports[i].description;
            p.state = PortStateWord(s.state);
            p.stateText = PortStateText(s.state);
            p.unit = s.unit;
            p.pos = s.pos;
            p.maximum = s.maximum;
            if (s.state == PortState::Writing) {
                // Elapsed writing time is set only for a port that is writing; otherwise it keeps
                // its default.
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

    // Unit numbers count from 1 across all ports, and 0 means no more units. With count 3, the
    // third claim returns 3 and sets m_finishing, so the fourth returns 0; a count of 0 or less
    // sets no limit.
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

    // Wakes the Pause callers at once; units already claimed go on.
    void StopTakingUnits() override {
        m_finishing = true;
        m_wake.notify_all();
        Changed();
    }

    // Fills everything known before a unit starts; outcome, end, duration and the rest are left
    // empty.
    UnitRecord NewRecord(std::size_t port, long unit) override {
        UnitRecord r;
        r.run = m_run;
        r.host = m_host;
        r.start = Wall::now();
        r.port = m_ports[port].name;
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

    // The started record goes into every store before the unit is touched. Where one store
    // refuses it, the unit is not written: the stores that took it get its final record at
    // once, and the station stops taking units.
    bool Started(std::size_t, const UnitRecord& r) override {
        std::vector<IRecordStore*> took;
        std::string error;
        for (IRecordStore* store : m_stores) {
            if (!store->Started(r, &error)) {
                // The refused unit's final record is marked stopped, with zero duration, so each
                // store that took its started line still gets a matching pair.
                UnitRecord notTaken = r;
                notTaken.outcome = OUTCOME_STOPPED;
                notTaken.reason = "its record could not be kept: " + error;
                notTaken.end = Wall::now();
                notTaken.durationS = 0;
                // The store that refused, and those after it, get no final record; errors here are
                // ignored, as RecordFailed already stops the station.
                for (IRecordStore* s : took) {
                    std::string ignored;
                    s->Finished(notTaken, &ignored);
                }
                RecordFailed(error);
                return false;
            }
            took.push_back(store);
        }
        Event(r.port, "unit " + std::to_string(r.unit) + ": writing");
        return true;
    }

    // Writes the record to every store, then counts its outcome; any outcome other than written,
    // current or failed counts as stopped.
    void Finished(std::size_t port, const UnitRecord& r) override {
        std::string error;
        bool kept = true;
        for (IRecordStore* store : m_stores) {
            // Every store gets the record, also after another has failed.
            std::string e;
            if (!store->Finished(r, &e)) {
                kept = false;
                error = e;
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (r.outcome == OUTCOME_WRITTEN) {
                ++m_written;
            } else if (r.outcome == OUTCOME_CURRENT) {
                ++m_current;
            } else if (r.outcome == OUTCOME_FAILED) {
                ++m_failed;
            } else {
                ++m_stopped;
            }
            // last is the short text for the status line; the separate fields feed the view.
            m_status[port].last = "unit " + std::to_string(r.unit) + " " + r.outcome;
            m_status[port].lastUnit = r.unit;
            m_status[port].lastOutcome = r.outcome;
            m_status[port].lastReason = r.reason;
        }
        Changed();
        Event(r.port, "unit " + std::to_string(r.unit) + ": " + EventText(r));
        // Only the last failing store's error is reported, after the unit has already been
        // counted.
        if (!kept) {
            RecordFailed(error);
        }
    }

    // A unit of 0 leaves the shown unit number as it was; entering Writing resets the progress and
    // starts the writing clock.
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
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // exchange sets hinted and returns its old value, so only a port's first hint is
            // printed and later ones are dropped for the whole run.
            if (std::exchange(m_status[port].hinted, true)) {
                return;
            }
        }
        std::lock_guard<std::mutex> lock(m_printMu);
        // Printed under m_printMu, so it does not break into a status redraw.
        std::fprintf(stderr, "dbloader-cli: %s: %s\n", m_ports[port].name.c_str(), text.c_str());
    }

    // A range of true sets the maximum and false the position; Draw turns the two into a percent.
    void Progress(std::size_t port, bool range, std::uint32_t value) override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            (range ? m_status[port].maximum : m_status[port].pos) = value;
        }
        Changed();
    }

    // Sleeps up to d but returns as soon as finishing is set; the predicate absorbs spurious
    // wakeups.
    void Pause(Clock::duration d) override {
        std::unique_lock<std::mutex> lock(m_mu);
        m_wake.wait_for(lock, d, [this] { return m_finishing.load(); });
    }

  private:
    void Changed() {
        if (m_watcher != nullptr) {
            m_watcher->Changed();
        }
    }

    // ---------------------------------------------------------------- stop requests
    // The first lets the units in progress finish; the second stops them at their next wait.
    void OnStopRequest(int count) {
        // count comes from the signal thread and grows by one with each SIGINT, SIGTERM or SIGHUP;
        // every signal after the first sets the hard stop that HardStop() exposes.
        if (count == 1) {
            StopTakingUnits();
            Event("", "stopping: the units in progress finish first (Ctrl-C again to stop them)");
        } else {
            m_hardStop = true;
            Event("", "stopping the units in progress at their next wait");
        }
    }

    // No unit without its record: the station stops taking units.
    void RecordFailed(const std::string& error) {
        {
            // m_recordFailed makes Summary return 1 even when every unit succeeded.
            std::lock_guard<std::mutex> lock(m_mu);
            m_recordFailed = true;
        }
        StopTakingUnits();
        std::lock_guard<std::mutex> lock(m_printMu);
        std::fprintf(stderr, "dbloader-cli: %s; the station stops taking units\n", error.c_str());
    }

    static std::string EventText(const UnitRecord& r) {
        char duration[32];
        // A missing duration prints as 0.0 s; 12.34 s prints as " (12.3 s)".
        std::snprintf(duration, sizeof duration, " (%.1f s)", r.durationS.value_or(0));
        if (r.outcome == OUTCOME_WRITTEN) {
            return "written and verified, the device reports " + r.deviceStamp + duration;
        }
        if (r.outcome == OUTCOME_CURRENT) {
            return "already current, the device reports " + r.deviceStamp + ": left as it is";
        }
        if (r.outcome == OUTCOME_FAILED) {
            return "failed: " + r.reason + duration + ": remove the unit";
        }
        return r.outcome + ": " + r.reason + duration;
    }

    // ---------------------------------------------------------------- output
    // Standard output may be a pipe whose reader has gone (`station | head -1`): the write fails,
    // this is said once on stderr, and the station goes on with its records; without any record
    // kept elsewhere it stops taking units.
    void Print(const std::string& text) {
        // Once stdout is broken, output is dropped for the rest of the run; every caller holds
        // m_printMu, which guards this flag.
        if (m_stdoutBroken) {
            return;
        }
        if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) {
            return;
        }
        // errno is saved before clearerr and fprintf can change it.
        const int error = errno;
        m_stdoutBroken = true;
        std::clearerr(stdout);
        std::fprintf(stderr, "dbloader-cli: cannot write to standard output (%s); the station %s\n",
                     std::strerror(error),
                     m_stores.empty() ? "stops taking units, as no record is kept elsewhere"
                                      : "goes on, its records are kept");
        // Without a store, stdout was the only account of the units, so losing it stops new
        // claims.
        if (m_stores.empty()) {
            StopTakingUnits();
        }
    }

    // One line for a run that is not watched on a terminal; on a terminal the status lines show
    // it, and station-wide events go under them.
    void Event(const std::string& port, const std::string& text) {
        // On a terminal, per-port events are not printed, since the status lines show each last
        // result; only station-wide text is kept, as the notice line under them.
        std::lock_guard<std::mutex> lock(m_printMu);
        if (m_terminal) {
            if (port.empty()) {
                m_notice = text;
            }
            return;
        }
        Print(port + (port.empty() ? "" : " ") + text + "\n");
    }

    // The ports taken, with their adapters where the system describes them: opening a port
    // toggles its modem lines, so the operator sees which ones the station touches.
    void ListPorts() {
        // For two ports this starts with "station: 2 ports, image " followed by the stamp and
        // path, then one indented line per port.
        std::string text = "station: " + std::to_string(m_ports.size()) +
                           (m_ports.size() == 1 ? " port" : " ports") + ", image " +
                           FormatStamp(m_image.stampText) + " " + m_image.path + "\n";
        for (const PortInfo& p : m_ports) {
            text += "  " + p.name + (p.description.empty() ? "" : "  " + p.description) + "\n";
        }
        std::lock_guard<std::mutex> lock(m_printMu);
        Print(text);
    }

    // Redraws every REDRAW, or at once when m_allDone is set; after done it draws once more, then
    // returns.
    void Display() {
        bool drawn = false;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mu);
                m_wake.wait_for(lock, REDRAW, [this] { return m_allDone.load(); });
            }
            // The first draw prints fresh lines; later ones first move the cursor up over them.
            Draw(drawn);
            drawn = true;
            if (m_allDone) {
                return;
            }
        }
    }

    void Draw(bool again) {
        std::vector<PortStatus> status;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            status = m_status;
        }
        std::lock_guard<std::mutex> lock(m_printMu);
        std::string out;
        if (again) {
            // Moves the cursor up over the port lines plus the notice line: with 3 ports, ESC[4A.
            out += "\x1b[" + std::to_string(status.size() + 1) + "A";
        }
        for (std::size_t i = 0; i < status.size(); ++i) {
            const PortStatus& s = status[i];
            const bool busy = s.state == PortState::Writing;
            // The product is taken in 64 bits and capped at 100: pos 150 of maximum 120 shows
            // 100%, and a maximum of 0 shows 0%.
            const int percent = s.maximum == 0 ? 0
                                               : static_cast<int>(std::min<std::uint64_t>(
                                                     100, std::uint64_t{s.pos} * 100 / s.maximum));
            char line[256];
            std::snprintf(line, sizeof line, "%-10s %-36s unit %-5ld %3d%%  last: %s",
                          m_ports[i].name.c_str(), PortStateText(s.state), s.unit,
                          busy ? percent : 0, s.last.empty() ? "-" : s.last.c_str());
            // Returning to column 0 and erasing the line first means a shorter line leaves nothing
            // of the old one behind.
            out += "\r\x1b[K";
            out += line;
            out += "\n";
        }
        // The notice line is always drawn; it stays empty until a station-wide event sets it.
        out += "\r\x1b[K" + m_notice + "\n";
        Print(out);
    }

    // Units per hour counts only written units: 10 written in 1800 s gives 20.0.
    int Summary() {
        const double elapsed = Seconds(Clock::now() - m_started);
        const double perHour = elapsed > 0 ? m_written * 3600.0 / elapsed : 0;
        char text[256];
        std::snprintf(text, sizeof text,
                      "station: %ld written, %ld failed, %ld stopped, %ld already current in "
                      "%.1f s (%.1f units per hour)\n",
                      m_written, m_failed, m_stopped, m_current, elapsed, perHour);
        {
            std::lock_guard<std::mutex> lock(m_printMu);
            Print(text);
        }
        // Exit code 1 when any unit failed or was stopped, or a record could not be kept; units
        // already current do not count against the run.
        return m_failed == 0 && m_stopped == 0 && !m_recordFailed ? 0 : 1;
    }

    // References: the options and the image live in RunStation's frame, which outlasts the
    // station.
    const StationOptions& m_options;
    const std::vector<PortInfo> m_ports;
    StationImage& m_image;
    const std::vector<IRecordStore*> m_stores;
    const std::string m_run;
    const std::string m_host;

    // Guards the counters, m_claimed and m_status; Pause and Display wait on m_wake with it.
    std::mutex m_mu;
    std::condition_variable m_wake;
    std::vector<PortStatus> m_status;
    long m_claimed = 0;
    long m_written = 0;
    long m_current = 0;
    long m_failed = 0;
    long m_stopped = 0;
    bool m_recordFailed = false;
    // Atomic, so workers can poll them without m_mu: m_finishing ends claims, m_hardStop stops
    // units in progress, m_allDone ends the display.
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_hardStop{false};
    std::atomic<bool> m_allDone{false};

    std::mutex m_printMu;  // also guards m_stdoutBroken and m_notice
    const bool m_terminal;
    bool m_stdoutBroken = false;
    std::string m_notice;
    Clock::time_point m_started;
    IStationWatcher* const m_watcher;
};

}  // namespace

// Checks everything before any thread starts, in order ports, image, log and databases; any
// failure returns 1.
int RunStation(const StationOptions& options, IStationWatcher* watcher) {
    // With SIGPIPE ignored, a write to a pipe without a reader returns an error that Print
    // reports, instead of ending the process.
    station_platform::IgnoreWriteSignals();
    std::vector<PortInfo> ports;
    for (const PortInfo& p : options.ports) {
        // A name that is too long is reported and never taken, as it fails this first test.
        if (p.name.size() >= PORT_NAME_SIZE) {
            std::fprintf(stderr, "dbloader-cli: port %s: its name is too long for discovery\n",
                         p.name.c_str());
        } else if (options.usbOnly && !AdapterOf(p.name).OnUsb()) {
            continue;  // a built-in port: taken only when named with --port
        } else if (std::none_of(ports.begin(), ports.end(),
                                [&p](const PortInfo& q) { return q.name == p.name; })) {
            ports.push_back(p);  // one worker a port, however often it was named
        }
    }
    // Also empty when every named port was dropped as too long or not on USB.
    if (ports.empty()) {
        std::fprintf(stderr, "dbloader-cli: no port to work on%s\n",
                     options.usbOnly ? ": no USB serial port is attached (name a built-in port "
                                       "with --port)"
                                     : "");
        return 1;
    }
    StationImage image;
    if (!CheckImage(options.image, &image)) {
        return 1;
    }
    RecordLog log;
    std::vector<IRecordStore*> stores;
    if (!options.logPath.empty()) {
        std::string error;
        if (!log.Open(options.logPath, &error)) {
            std::fprintf(stderr, "dbloader-cli: %s\n", error.c_str());
            return 1;
        }
        // The log is the first store, so Started writes its line before any database's.
        stores.push_back(&log);
    }
    // After the log, so that a unit a database refuses still has its line there.
    std::vector<std::unique_ptr<records::RecordDatabase>> databases;
    for (const std::string& target : options.databases) {
        std::string error;
        std::error_code ec;
        // With ec, equivalent returns false on error, as when the database file does not exist
        // yet; the database is then opened as a new file.
        if (!options.logPath.empty() && std::filesystem::equivalent(target, options.logPath, ec)) {
            // SQLite would take the log's file for its own, and the log's lines would then
            // corrupt the database.
            std::fprintf(stderr,
                         "dbloader-cli: %s is the log; the database needs a file of its own\n",
                         target.c_str());
            return 1;
        }
        // The databases stay owned here; stores holds raw pointers that the station uses until Run
        // returns.
        databases.push_back(records::OpenRecordDatabase(target, records::Access::Write, &error));
        if (databases.back() == nullptr) {
            std::fprintf(stderr, "dbloader-cli: %s\n", error.c_str());
            return 1;
        }
        stores.push_back(databases.back().get());
    }
    Station station(options, std::move(ports), image, std::move(stores), watcher);
    return station.Run();
}

}  // namespace cli
