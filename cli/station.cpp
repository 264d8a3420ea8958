#include "cli/station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli/record.h"
#include "cli/sha256.h"
#include "cli/station_platform.h"
#include "image/db_file.h"
#include "image/image.h"
#include "protocol/conversation.h"
#include "serial/serial_port.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using Millis = std::chrono::milliseconds;
using station_platform::FileIdentity;

// A unit has left when its port has vanished or it has not beaconed for this long.
constexpr Millis LEFT_AFTER{1000};
// How often a port that is not there is looked for again.
constexpr Millis ABSENT_RETRY{200};
// How long one listen for a beacon lasts before the port is opened afresh.
constexpr Millis LISTEN_SPAN{1000};
constexpr std::uint32_t LISTEN_WAIT_MS = 100;
constexpr Millis REDRAW{250};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Image {
    std::string path;
    std::uint64_t size = 0;
    std::string stampText;  // YYYYMMDD
    std::string sha256;
    FileIdentity identity;
};

// The selection and download checks, once, and the image's size and SHA-256 through the same
// handle. Prints the reason and returns false when the file may not be written.
bool CheckImage(const std::string& path, Image* image) {
    DbFile file;
    if (!file.Open(path)) {
        std::fprintf(stderr, "%s\n", MSG_FILE_OPEN_FAILED);
        return false;
    }
    const SelectionCheck selection = CheckForSelection(file);
    const DownloadCheck download =
        selection.result == CheckResult::Pass ? CheckForDownload(file) : DownloadCheck{};
    if (selection.result != CheckResult::Pass || download.result != CheckResult::Pass) {
        std::fprintf(stderr, "%s\n", MSG_NOT_CORRECT_FILE);
        return false;
    }
    Sha256 sha;
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::uint64_t size = 0;
    if (!file.Seek(0)) {
        std::fprintf(stderr, "dbloader-cli: reading the DB file failed\n");
        return false;
    }
    for (;;) {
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
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    image->path = ec ? path : absolute.lexically_normal().string();
    image->size = size;
    image->stampText = selection.stampText;
    image->sha256 = sha.HexFinal();
    if (!station_platform::IdentityOf(path, &image->identity)) {
        std::fprintf(stderr, "%s\n", MSG_FILE_OPEN_FAILED);
        return false;
    }
    return true;
}

enum class State { Waiting, Writing, Verifying, Leaving, Done };

const char* StateName(State s) {
    switch (s) {
        case State::Waiting:
            return "waiting for a unit";
        case State::Writing:
            return "writing";
        case State::Verifying:
            return "verifying";
        case State::Leaving:
            return "waiting for the unit to leave";
        case State::Done:
            return "done";
    }
    return "";
}

struct PortStatus {
    State state = State::Waiting;
    long unit = 0;
    std::uint32_t pos = 0;
    std::uint32_t maximum = 0;
    std::string last;  // the last unit's result
};

class Station;

// A worker's download progress, into its port's status.
class StationSink : public IConversationSink {
  public:
    StationSink(Station& station, std::size_t port) : m_station(station), m_port(port) {}
    void SetProgressRange(std::uint32_t maximum) override;
    void SetProgressPos(std::uint32_t pos) override;

  private:
    Station& m_station;
    std::size_t m_port;
};

class Station {
  public:
    Station(const StationOptions& options, Image image, RecordLog* log)
        : m_options(options),
          m_image(std::move(image)),
          m_log(log),
          m_status(options.ports.size()),
          m_terminal(station_platform::StdoutIsTerminal()) {}

    int Run() {
        // Before any thread of the station starts.
        const station_platform::StopRequests stops([this](int count) { OnStopRequest(count); });
        m_started = Clock::now();
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < m_options.ports.size(); ++i) {
            workers.emplace_back([this, i] { Worker(i); });
        }
        std::thread display;
        if (m_terminal) {
            display = std::thread([this] { Display(); });
        }
        for (std::thread& w : workers) {
            w.join();
        }
        m_allDone = true;
        m_wake.notify_all();
        if (display.joinable()) {
            display.join();
        }
        return Summary();
    }

    void Progress(std::size_t port, bool range, std::uint32_t value) {
        std::lock_guard<std::mutex> lock(m_mu);
        (range ? m_status[port].maximum : m_status[port].pos) = value;
    }

  private:
    // ---------------------------------------------------------------- stop requests
    // The first lets the units in progress finish; the second stops them at their next wait.
    void OnStopRequest(int count) {
        if (count == 1) {
            m_finishing = true;
            m_wake.notify_all();
            Event("", "stopping: the units in progress finish first (Ctrl-C again to stop them)");
        } else {
            m_hardStop = true;
            Event("", "stopping the units in progress at their next wait");
        }
    }

    // ---------------------------------------------------------------- one port
    void Worker(std::size_t i) {
        const PortInfo& port = m_options.ports[i];
        CSerialPort serial;
        serial.SetPortLister([port] { return std::vector<PortInfo>{port}; });
        while (!m_finishing) {
            SetState(i, State::Waiting, 0);
            if (!WaitForUnit(serial, port.name)) {
                break;
            }
            const long unit = ClaimUnit();
            if (unit == 0) {
                break;
            }
            WriteUnit(serial, i, unit);
            if (m_finishing) {
                break;
            }
            SetState(i, State::Leaving, unit);
            WaitUntilLeft(serial, port.name);
        }
        SetState(i, State::Done, 0);
    }

    // Sleeps for d, or less once the station is finishing.
    void Pause(Clock::duration d) {
        std::unique_lock<std::mutex> lock(m_mu);
        m_wake.wait_for(lock, d, [this] { return m_finishing.load(); });
    }

    // Listens at the discovery rate without answering until the port's unit beacons. False
    // when the station is finishing.
    bool WaitForUnit(CSerialPort& serial, const std::string& name) {
        serial.SetStopFlag(&m_finishing);
        while (!m_finishing) {
            if (serial.OpenPort(name.c_str(), DISCOVERY_BAUD) != SP_OK) {
                Pause(ABSENT_RETRY);
                continue;
            }
            const auto until = Clock::now() + LISTEN_SPAN;
            while (!m_finishing && !serial.PortGone() && Clock::now() < until) {
                std::uint8_t b = 0;
                if (serial.WaitByte(LISTEN_WAIT_MS, &b) && b == BEACON) {
                    serial.ClosePort();
                    return true;
                }
            }
            serial.ClosePort();
        }
        return false;
    }

    // Returns once the port has vanished or its unit has not beaconed for LEFT_AFTER, so that
    // a unit is never taken twice; early when the station is finishing.
    void WaitUntilLeft(CSerialPort& serial, const std::string& name) {
        serial.SetStopFlag(&m_finishing);
        auto lastBeacon = Clock::now();
        while (!m_finishing) {
            if (serial.OpenPort(name.c_str(), DISCOVERY_BAUD) != SP_OK) {
                if (!station_platform::PortExists(name)) {
                    return;  // the port has vanished: the unit (or its adapter) is gone
                }
                // There but not to be opened now: no evidence that the unit has gone.
                Pause(ABSENT_RETRY);
                lastBeacon = Clock::now();
                continue;
            }
            while (!m_finishing && Clock::now() - lastBeacon < LEFT_AFTER) {
                std::uint8_t b = 0;
                if (serial.WaitByte(LISTEN_WAIT_MS, &b) && b == BEACON) {
                    lastBeacon = Clock::now();
                } else if (serial.PortGone()) {
                    break;
                }
            }
            const bool gone = serial.PortGone();
            serial.ClosePort();
            if (gone || Clock::now() - lastBeacon >= LEFT_AFTER) {
                return;
            }
        }
    }

    // The next unit's number, or 0 when --count units are taken already.
    long ClaimUnit() {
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

    // Download, verification and record of one unit.
    void WriteUnit(CSerialPort& serial, std::size_t i, long unit) {
        const PortInfo& port = m_options.ports[i];
        UnitRecord r;
        r.start = Wall::now();
        const auto started = Clock::now();
        r.port = port.name;
        r.usbSerial = UsbSerialOf(port.description);
        r.unit = unit;
        r.imagePath = m_image.path;
        r.imageSize = m_image.size;
        r.imageStamp = FormatStamp(m_image.stampText);
        r.imageSha256 = m_image.sha256;
        SetState(i, State::Writing, unit);
        Event(port.name, "unit " + std::to_string(unit) + ": writing");

        serial.SetStopFlag(&m_hardStop);
        ConversationResult result;
        bool imageChanged = !ImageUnchanged();
        if (imageChanged) {
            result.reason = FailReason::FileOpen;
            result.step = "file";
            r.reason = "the image file changed since the station started";
        } else {
            DbFile file(DbFile::Lock::Shared);
            StationSink sink(*this, i);
            result = RunDownload(serial, file, m_image.path, sink);
            if (result.reason == FailReason::FileOpen) {
                r.reason = MSG_FILE_OPEN_FAILED;
            }
        }
        if (result.ok && !ImageUnchanged()) {
            // What the unit got may be neither the old file nor the new one.
            imageChanged = true;
            result.ok = false;
            result.step = "file";
            r.reason = "the image file changed while it was written";
        }
        if (!result.ok) {
            r.outcome = result.reason == FailReason::Stopped ? "stopped" : "failed";
            if (r.reason.empty()) {
                r.reason = result.Describe();
            }
            r.step = result.step;
            if (result.step == BLOCK_STEP) {
                r.block = result.block;
            }
        } else {
            SetState(i, State::Verifying, unit);
            const ConversationResult v = RunVersionQuery(serial);
            if (v.ok || !v.stampText.empty()) {
                r.deviceStamp = ShownStamp(v);
            }
            if (v.ok && v.stampText == m_image.stampText) {
                r.outcome = "written";
            } else {
                r.outcome = v.reason == FailReason::Stopped ? "stopped" : "failed";
                r.step = "verify";
                r.reason = "verify failed: the device reports " + ShownStamp(v);
                if (!v.ok) {
                    r.reason += " (" + v.Describe() + ")";
                }
            }
        }
        serial.SetStopFlag(&m_finishing);
        if (imageChanged) {
            // Every further unit would get another image than the one checked and recorded.
            m_finishing = true;
            m_wake.notify_all();
        }
        r.end = Wall::now();
        r.durationS = Seconds(Clock::now() - started);
        Finish(i, r);
    }

    bool ImageUnchanged() const {
        FileIdentity now;
        return station_platform::IdentityOf(m_image.path, &now) && now == m_image.identity;
    }

    void Finish(std::size_t i, const UnitRecord& r) {
        std::string error;
        const bool logged = m_log == nullptr || m_log->Append(r, &error);
        const std::string what = r.outcome == "written"
                                     ? "written and verified, the device reports " + r.deviceStamp
                                     : r.outcome + ": " + r.reason;
        char duration[32];
        std::snprintf(duration, sizeof duration, " (%.1f s)", r.durationS);
        {
            std::lock_guard<std::mutex> lock(m_mu);
            (r.outcome == "written" ? m_written : r.outcome == "failed" ? m_failed : m_stopped)++;
            m_status[i].last = "unit " + std::to_string(r.unit) + " " + r.outcome;
            if (!logged) {
                m_logFailed = true;
                m_finishing = true;  // no unit without its record
                m_wake.notify_all();
            }
        }
        Event(r.port, "unit " + std::to_string(r.unit) + ": " + what + duration);
        if (!logged) {
            std::lock_guard<std::mutex> lock(m_printMu);
            std::fprintf(stderr, "dbloader-cli: %s; the station stops\n", error.c_str());
        }
    }

    // ---------------------------------------------------------------- display
    void SetState(std::size_t i, State s, long unit) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_status[i].state = s;
        if (unit != 0) {
            m_status[i].unit = unit;
        }
        if (s == State::Writing) {
            m_status[i].pos = 0;
            m_status[i].maximum = 0;
        }
    }

    // One line for the log of a run that is not watched on a terminal; on a terminal the status
    // lines show it, and station-wide events go to stderr.
    void Event(const std::string& port, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_printMu);
        if (m_terminal) {
            if (port.empty()) {
                m_notice = text;
            }
            return;
        }
        std::printf("%s%s%s\n", port.c_str(), port.empty() ? "" : " ", text.c_str());
        std::fflush(stdout);
    }

    void Display() {
        bool drawn = false;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mu);
                m_wake.wait_for(lock, REDRAW, [this] { return m_allDone.load(); });
            }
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
            out += "\x1b[" + std::to_string(status.size() + 1) + "A";
        }
        for (std::size_t i = 0; i < status.size(); ++i) {
            const PortStatus& s = status[i];
            char line[256];
            const int percent = s.maximum == 0 ? 0
                                               : static_cast<int>(std::min<std::uint64_t>(
                                                     100, std::uint64_t{s.pos} * 100 / s.maximum));
            std::snprintf(line, sizeof line, "%-10s %-30s unit %-5ld %3d%%  last: %s",
                          m_options.ports[i].name.c_str(), StateName(s.state), s.unit,
                          s.state == State::Writing ? percent : 0,
                          s.last.empty() ? "-" : s.last.c_str());
            out += "\r\x1b[K";
            out += line;
            out += "\n";
        }
        out += "\r\x1b[K" + m_notice + "\n";
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    int Summary() {
        const double elapsed = Seconds(Clock::now() - m_started);
        const double perHour = elapsed > 0 ? m_written * 3600.0 / elapsed : 0;
        std::printf(
            "station: %ld written, %ld failed, %ld stopped in %.1f s (%.1f units per hour)\n",
            m_written, m_failed, m_stopped, elapsed, perHour);
        std::fflush(stdout);
        return m_failed == 0 && m_stopped == 0 && !m_logFailed ? 0 : 1;
    }

    const StationOptions& m_options;
    const Image m_image;
    RecordLog* m_log;

    std::mutex m_mu;
    std::condition_variable m_wake;
    std::vector<PortStatus> m_status;
    long m_claimed = 0;
    long m_written = 0;
    long m_failed = 0;
    long m_stopped = 0;
    bool m_logFailed = false;
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_hardStop{false};
    std::atomic<bool> m_allDone{false};

    std::mutex m_printMu;
    const bool m_terminal;
    std::string m_notice;
    Clock::time_point m_started;
};

void StationSink::SetProgressRange(std::uint32_t maximum) {
    m_station.Progress(m_port, true, maximum);
}

void StationSink::SetProgressPos(std::uint32_t pos) {
    m_station.Progress(m_port, false, pos);
}

}  // namespace

std::string UsbSerialOf(const std::string& description) {
    const std::string key = "(serial ";
    const std::size_t at = description.rfind(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = description.find(')', at);
    return end == std::string::npos ? std::string{}
                                    : description.substr(at + key.size(), end - at - key.size());
}

int RunStation(const StationOptions& options) {
    std::vector<PortInfo> ports;
    for (const PortInfo& p : options.ports) {
        if (p.name.size() >= PORT_NAME_SIZE) {
            std::fprintf(stderr, "dbloader-cli: port %s: its name is too long for discovery\n",
                         p.name.c_str());
        } else if (std::none_of(ports.begin(), ports.end(),
                                [&p](const PortInfo& q) { return q.name == p.name; })) {
            ports.push_back(p);  // one worker a port, however often it was named
        }
    }
    if (ports.empty()) {
        std::fprintf(stderr, "dbloader-cli: no port to work on\n");
        return 1;
    }
    Image image;
    if (!CheckImage(options.image, &image)) {
        return 1;
    }
    RecordLog log;
    if (!options.logPath.empty()) {
        std::string error;
        if (!log.Open(options.logPath, &error)) {
            std::fprintf(stderr, "dbloader-cli: %s\n", error.c_str());
            return 1;
        }
    }
    StationOptions used = options;
    used.ports = ports;
    Station station(used, std::move(image), log.IsOpen() ? &log : nullptr);
    return station.Run();
}

}  // namespace cli
