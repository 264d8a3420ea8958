// The simulated device: one thread that owns the master side of a pty, watches the line the
// host has set, plays discovery (beacons at 4800 baud), hands the bytes at 115200 baud to the
// conversation (sim/device_conversation.h, a pure part that the fault book shapes) and puts its
// replies on the line at the line's pace (sim/pacing.h); a complete download is saved.
//
// What the device knows of the host comes from the master alone:
// - tcgetattr on a pty master returns the slave's termios, so the host's rate is the cue
//   (4800: discovery, 115200: conversation) and its framing can be checked;
// - POLLHUP on the master means the host has closed the slave (a fresh pty shows no POLLHUP
//   before its first open, and then the rate is still the pty's default, so nothing is sent);
// - packet mode (TIOCPKT) reports the host's input purge as TIOCPKT_FLUSHREAD, so beacons are
//   timed after the purge that the host's open makes, not into it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "sim/device_sim.h"

#include "sim/adapter.h"
#include "sim/device_conversation.h"
#include "sim/fault_book.h"
#include "sim/pacing.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Nanos = std::chrono::nanoseconds;
using Millis = std::chrono::milliseconds;

constexpr std::uint8_t BEACON = 0xFD;
constexpr std::uint8_t BEACON_ANSWER = 0xFE;
constexpr int BEACON_ANSWERS = 3;

// Without a purge from the host, the first beacon waits this long after the line came to
// 4800, so that a host still setting up its port does not lose it.
constexpr Millis FIRST_BEACON_SETTLE{10};
// After the host purges its input (its open does), the next beacon follows this soon; a
// second purge of the same open (close, reopen, purge) pushes it again.
constexpr Millis AFTER_PURGE{5};
// After FE FE FE the host reopens at 115200 at once. A host that reopens or purges at 4800
// after the answer and stays there this long is searching again: beacon again.
constexpr Millis REDISCOVER_AFTER{30};
// The host's termios may pass through states while it sets up; a setting is judged once it
// has held this long, or at once when the host sends bytes with it.
constexpr Millis SETTINGS_SETTLE{20};
// Longest sleep: rate changes do not wake a poll, and a closed slave makes the master
// readable for ever (POLLHUP), so the line is looked at again at least this often.
constexpr Millis LOOK_AGAIN{5};
// With an adapter whose host bytes are in flight for a while (no-drain, garble-on-rate-change),
// the host's close or change of rate is noticed within this, long before the 6.25 ms that the
// beacon answer is in flight at 4800 baud.
constexpr Millis LOOK_AGAIN_IN_FLIGHT{1};
// The device thread's nice value where the system lets it raise its priority (see Run).
constexpr int DEVICE_NICE = -10;
// A sleep ends late: the scheduler's latency, a processor waking from idle, a host's load. A
// paced line sleeps only until this long before its next byte is due and stays awake for the
// rest, looking at the line without sleeping: a byte then leaves when due, not a wake-up later.
// This is also the longest the device ever stays awake so; with nothing due it sleeps.
constexpr std::chrono::microseconds AWAKE_BEFORE_DUE{400};
// A host in conversation writes again as soon as it has read the device's reply: a block after
// its ACK, a command after an echo. A paced line stays awake this long after a reply, looking at
// the line without sleeping, so that it reads the host's next bytes when they are written and
// not a wake-up later (a wake-up that crosses processors takes up to a millisecond on a virtual
// machine, and every one would be added to the line's time). A host that takes longer finds the
// device asleep; beacons and an idle device keep no one awake.
constexpr std::chrono::microseconds AWAKE_AFTER_REPLY{2000};

// A device's program is its own: nothing it runs is ever paged out. Here the system may evict
// the file pages of the program and its libraries that it judges cold (some virtual machines do
// so after a minute), and reading them back from a busy disk stalls the device for a tenth of a
// second or more: a host's 100 ms time-outs would then fail units that no device would fail. So
// every readable file-backed mapping of the process is locked in memory once, where the system
// allows it (root, CAP_IPC_LOCK, or within RLIMIT_MEMLOCK); otherwise it stays as it is.
// Anonymous memory is left alone (a sanitizer's reserved shadow would be made real), and the
// system call is made directly, as the sanitizers' runtimes turn mlock() into nothing.
void KeepProgramInMemory() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const std::size_t dash = range.find('-');
        if (path.empty() || path[0] != '/' || perms.empty() || perms[0] != 'r' ||
            dash == std::string::npos) {
            continue;
        }
        const unsigned long start = std::strtoul(range.c_str(), nullptr, 16);
        const unsigned long end = std::strtoul(range.c_str() + dash + 1, nullptr, 16);
        if (end > start) {
            syscall(SYS_mlock, start, end - start);
        }
    }
}

std::uint32_t SpeedToBaud(speed_t speed) {
    struct Entry {
        speed_t speed;
        std::uint32_t baud;
    };
    static constexpr Entry TABLE[] = {
        {B0, 0},           {B50, 50},         {B75, 75},           {B110, 110},
        {B134, 134},       {B150, 150},       {B200, 200},         {B300, 300},
        {B600, 600},       {B1200, 1200},     {B1800, 1800},       {B2400, 2400},
        {B4800, 4800},     {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
        {B500000, 500000}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000},
    };
    for (const Entry& e : TABLE) {
        if (e.speed == speed) {
            return e.baud;
        }
    }
    return UINT32_MAX;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b) &&
           cfgetispeed(&a) == cfgetispeed(&b);
}

// One line for each way the host's settings differ from raw 8N1 at the device's rates.
std::vector<std::string> Diagnose(const termios& t) {
    std::vector<std::string> found;
    const std::uint32_t baud = SpeedToBaud(cfgetospeed(&t));
    const std::string at = "at " + std::to_string(baud) + " baud: ";
    if (baud != 4800 && baud != 115200) {
        found.push_back("rate " + std::to_string(baud) +
                        " baud (the device talks at 4800 to be found, then at 115200)");
    }
    const speed_t in = cfgetispeed(&t);
    if (in != 0 && in != cfgetospeed(&t)) {
        found.push_back(at + "input rate " + std::to_string(SpeedToBaud(in)) +
                        " differs from the output rate");
    }
    // Character size and parity cannot be seen: the pty driver forces CS8 without PARENB
    // (and CREAD) on every tcsetattr.
    if ((t.c_cflag & CSTOPB) != 0) {
        found.push_back(at + "two stop bits (CSTOPB)");
    }
    if ((t.c_cflag & CRTSCTS) != 0) {
        found.push_back(at + "hardware flow control (CRTSCTS)");
    }
    if ((t.c_cflag & CLOCAL) == 0) {
        found.push_back(at + "modem control lines honoured (no CLOCAL)");
    }
    struct Flag {
        tcflag_t termios::*field;
        tcflag_t bit;
        const char* name;
    };
    static constexpr Flag NOT_RAW[] = {
        {&termios::c_lflag, ICANON, "ICANON"}, {&termios::c_lflag, ECHO, "ECHO"},
        {&termios::c_lflag, ECHONL, "ECHONL"}, {&termios::c_lflag, ISIG, "ISIG"},
        {&termios::c_lflag, IEXTEN, "IEXTEN"}, {&termios::c_oflag, OPOST, "OPOST"},
        {&termios::c_iflag, ICRNL, "ICRNL"},   {&termios::c_iflag, INLCR, "INLCR"},
        {&termios::c_iflag, IGNCR, "IGNCR"},   {&termios::c_iflag, ISTRIP, "ISTRIP"},
        {&termios::c_iflag, IXON, "IXON"},     {&termios::c_iflag, IXOFF, "IXOFF"},
        {&termios::c_iflag, IXANY, "IXANY"},   {&termios::c_iflag, PARMRK, "PARMRK"},
        {&termios::c_iflag, BRKINT, "BRKINT"}, {&termios::c_iflag, IGNBRK, "IGNBRK"},
    };
    for (const Flag& f : NOT_RAW) {
        if ((t.*f.field & f.bit) != 0) {
            found.push_back(at + "not raw (" + f.name + ")");
        }
    }
    return found;
}

enum class Discovery { Idle, Beaconing, Answered };

// The unit on the line: Present; Written, waiting for the query that verifies it; Restarting to
// apply its image (silent, then back with the new stamp); Settled, staying until it is taken
// away; or none: Away (being replaced) or Finished (all units played).
enum class Unit { Present, Written, Restarting, Settled, Away, Finished };

}  // namespace

struct DeviceSim::Impl {
    explicit Impl(SimConfig c)
        : config(std::move(c)),
          conversation({config.stamp, config.clearBytes, config.clearPaceMs, !config.keepStamp},
                       &faults) {}

    // ---- shared with the caller's threads, under mu ----
    const SimConfig config;
    mutable std::mutex mu;
    FaultBook faults;
    Conversation conversation;  // the stamp, the payload and its counts
    std::vector<std::uint8_t> hostLog;
    std::vector<std::uint8_t> discoveryLog;
    std::vector<std::string> problems;
    int beaconsAnswered = 0;
    int unitsLeft = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> gone{false};
    std::string path;

    // ---- the device's thread only (and Start/Stop around it) ----
    std::thread thread;
    int master = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    TimePoint started;
    Pacing pacing;
    termios pristine{};
    // the adapter (config.adapter): the chip's latency timer on the way to the host, the bytes
    // it has handed over and the pty has not taken yet, and the host's bytes in flight
    std::optional<LatencyTimer> latencyTimer;
    std::vector<std::uint8_t> toHost;
    HostWire wire;
    // The earliest a host byte read now can have been written: the device's last look at the
    // line, or the last bytes it sent (which the host answers), whichever came first. When the
    // device reads host bytes says little: a loaded machine moves them across the pty late.
    TimePoint lastLook;
    TimePoint lastToHost;
    TimePoint lastReply;  // the last bytes of the conversation written to the host

    // the line, as the host has set it
    bool hostOpen = false;
    bool timed = false;  // a paced line or an adapter's timer: bytes leave when due
    bool everOpen = false;
    speed_t lastRate = B0;
    bool slowOpen = false;  // a host holds the line at 4800
    TimePoint reopenedAt;   // the host's last open or purge seen while at 4800
    TimePoint lastPurge;
    termios lastSettings{};
    TimePoint settingsSince;
    bool diagnosed = false;
    termios lastDiagnosed{};

    // discovery
    Discovery discovery = Discovery::Idle;
    TimePoint nextBeacon;
    TimePoint answeredAt;
    // Beaconing again only because the host stayed at 4800 after the answer (REDISCOVER_AFTER):
    // a host that was merely slow to set its new rate still takes up 115200 without a new answer.
    bool searchAfterAnswer = false;
    int answerRun = 0;

    // the unit on the line (with config.units)
    Unit unit = Unit::Present;
    // Written: when it stops waiting for its query; Restarting: when it is back; Settled: when
    // it is taken away; Away: when the next one comes.
    TimePoint unitEvent;
    int queriesBefore = 0;

    // ---------------------------------------------------------------- bookkeeping
    double MsSinceStart(TimePoint t) const {
        return std::chrono::duration<double, std::milli>(t - started).count();
    }

    void Trace(const char* who, const std::uint8_t* data, std::size_t n) const {
        if (!config.verbose || n == 0) {
            return;
        }
        const double ms = MsSinceStart(Clock::now());
        for (std::size_t i = 0; i < n; i += 16) {
            std::string line;
            char hex[4];
            for (std::size_t k = i; k < n && k < i + 16; ++k) {
                std::snprintf(hex, sizeof hex, " %02X", data[k]);
                line += hex;
            }
            std::fprintf(stderr, "[%10.3f ms] %s%s\n", ms, who, line.c_str());
        }
    }

    void Note(const std::string& text) const {
        if (config.verbose) {
            std::fprintf(stderr, "[%10.3f ms] -- %s\n", MsSinceStart(Clock::now()), text.c_str());
        }
    }

    void AddProblems(const std::vector<std::string>& found) {
        std::lock_guard<std::mutex> lock(mu);
        for (const std::string& p : found) {
            if (std::find(problems.begin(), problems.end(), p) == problems.end()) {
                problems.push_back(p);
                if (config.verbose) {
                    std::fprintf(stderr, "[%10.3f ms] -- line problem: %s\n",
                                 MsSinceStart(Clock::now()), p.c_str());
                }
            }
        }
    }

    void Judge(const termios& t) {
        if (diagnosed && SameSettings(t, lastDiagnosed)) {
            return;
        }
        diagnosed = true;
        lastDiagnosed = t;
        AddProblems(Diagnose(t));
    }

    // ---------------------------------------------------------------- output
    // What the conversation decided goes on the line; a Disappear fault closes the pty.
    // Called with mu held.
    void TakeConversationOutput() {
        for (const Conversation::Send& s : conversation.TakeSends()) {
            pacing.Queue(s.reply, started + s.at, false);
        }
        for (const std::string& note : conversation.TakeNotes()) {
            Note(note);
        }
        if (conversation.Gone() && !gone) {
            Disappear();
        }
    }

    void Disappear() {
        Note("the device disappears: the pty is closed");
        pacing.Drop(false);
        gone = true;  // before the close: the host may look as soon as its port vanishes
        close(master);
        master = -1;
    }

    bool HostWireModel() const {
        return config.adapter.kind == AdapterKind::NoDrain ||
               config.adapter.kind == AdapterKind::GarbleOnRateChange;
    }

    // Writes every queued byte that is due, in one write; through a chip with a latency timer,
    // what it has handed over.
    void WriteDue(TimePoint now) {
        if (latencyTimer) {
            WriteThroughTimer(now);
            return;
        }
        std::uint8_t buf[4096];
        const std::size_t n = pacing.Due(now, buf, sizeof buf);
        if (n == 0) {
            return;
        }
        const ssize_t written = write(master, buf, n);
        if (written > 0) {
            Trace("dev  >", buf, static_cast<std::size_t>(written));
            pacing.Sent(static_cast<std::size_t>(written));
            lastToHost = now;
            if (discovery != Discovery::Beaconing) {
                lastReply = now;
            }
        } else if (!hostOpen || (errno != EAGAIN && errno != EINTR)) {
            // Nobody listens: what a device sends then is lost on the line.
            pacing.Sent(n);
        }
    }

    void WriteThroughTimer(TimePoint now) {
        for (const auto& [byte, due] : pacing.TakeDue(now)) {
            latencyTimer->Arrive(byte, due);
        }
        const std::vector<std::uint8_t> released = latencyTimer->Release(now);
        toHost.insert(toHost.end(), released.begin(), released.end());
        if (toHost.empty()) {
            return;
        }
        const ssize_t written = write(master, toHost.data(), toHost.size());
        if (written > 0) {
            Trace("dev  >", toHost.data(), static_cast<std::size_t>(written));
            toHost.erase(toHost.begin(), toHost.begin() + written);
            lastToHost = now;
            if (discovery != Discovery::Beaconing) {
                lastReply = now;
            }
        } else if (!hostOpen || (errno != EAGAIN && errno != EINTR)) {
            toHost.clear();  // nobody listens
        }
    }

    // ---------------------------------------------------------------- the host's bytes in flight
    // Called each time the device looks, before the line's news is acted on: a host that has
    // closed its port (no-drain) or changed its rate (either model) did so after the bytes
    // through by now and before those still in flight.
    void JudgeWire(TimePoint now, bool hup) {
        if (!HostWireModel()) {
            return;
        }
        termios t{};
        if (tcgetattr(master, &t) == 0 && !wire.Empty()) {
            const bool closed = hup && hostOpen;
            const bool newRate = cfgetospeed(&t) != lastRate;
            if (config.adapter.kind == AdapterKind::NoDrain && (closed || newRate)) {
                const std::size_t lost = wire.Lose(now);
                if (lost > 0) {
                    Note(std::to_string(lost) +
                         " host bytes lost: the port was closed before they reached the device");
                }
            } else if (config.adapter.kind == AdapterKind::GarbleOnRateChange && newRate) {
                const std::size_t garbled = wire.Garble(now);
                if (garbled > 0) {
                    Note(std::to_string(garbled) +
                         " host bytes garbled: the rate changed while they were on the line");
                }
            }
        }
        for (const HostWire::Byte& b : wire.Through(now)) {
            if (b.baud == 115200) {
                OnRate(B115200, now);  // set before the byte was sent (see OnHostBytes)
            }
            HandOver(&b.value, 1, b.baud, b.through, false);
        }
    }

    // ---------------------------------------------------------------- discovery
    void StartDiscovery(TimePoint now) {
        Note("discovery: beacons at 4800 baud");
        discovery = Discovery::Beaconing;
        searchAfterAnswer = false;
        answerRun = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            conversation.Reset();
        }
        pacing.Drop(false);
        nextBeacon = std::max(now + FIRST_BEACON_SETTLE, lastPurge + AFTER_PURGE);
    }

    void SendBeacon(TimePoint now) {
        Reply beacon{{BEACON, 0}};
        bool faulted = false;
        Outcome o = Outcome::Sent;
        {
            std::lock_guard<std::mutex> lock(mu);
            o = faults.Shape(Step::Beacon, -1, &beacon, &faulted);
        }
        if (faulted) {
            Note(std::string("fault on ") + StepName(Step::Beacon));
        }
        if (o == Outcome::Gone) {
            Disappear();
            return;
        }
        pacing.Queue(beacon, now, true);
        nextBeacon = std::max(now, pacing.Free()) + Millis(config.beaconIntervalMs);
    }

    void OnHostPurge(TimePoint now) {
        Note("host purged its input");
        if (latencyTimer) {
            latencyTimer->Clear();
            toHost.clear();
        }
        lastPurge = now;
        reopenedAt = now;
        if (discovery == Discovery::Beaconing && lastRate == B4800) {
            nextBeacon = now + AFTER_PURGE;
        }
    }

    // Called with mu held.
    void OnDiscoveryByte(std::uint8_t b, TimePoint now) {
        if (b != BEACON_ANSWER) {
            answerRun = 0;
            return;
        }
        if (++answerRun < BEACON_ANSWERS || discovery != Discovery::Beaconing) {
            return;
        }
        Note("beacon answered");
        discovery = Discovery::Answered;
        searchAfterAnswer = false;
        answeredAt = now;
        pacing.Drop(true);
        ++beaconsAnswered;
    }

    // ---------------------------------------------------------------- line
    // The rate the host has set, seen at a look at the line or with the host's bytes (which it
    // wrote after setting it).
    void OnRate(speed_t rate, TimePoint now) {
        if (rate == lastRate) {
            return;
        }
        everOpen = true;
        Note("host set " + std::to_string(SpeedToBaud(rate)) + " baud");
        lastRate = rate;
        if (rate == B4800) {
            StartDiscovery(now);
            return;
        }
        pacing.Drop(true);
        if (discovery == Discovery::Beaconing && searchAfterAnswer) {
            // The host was only late to take up the new rate (descheduled between its open and
            // its settings): the earlier answer stands.
            Note("host took up the new rate late: the answer stands");
            discovery = Discovery::Answered;
            searchAfterAnswer = false;
        }
    }

    void LookAtLine(TimePoint now, bool hup) {
        termios t{};
        if (tcgetattr(master, &t) != 0) {
            return;
        }
        const bool wasOpen = hostOpen;
        hostOpen = !hup;
        if (hostOpen && !wasOpen && everOpen) {
            Note("host opened the port");
        } else if (!hostOpen && wasOpen && everOpen) {
            Note("host closed the port");
        }
        const speed_t rate = cfgetospeed(&t);
        OnRate(rate, now);
        if (hostOpen) {
            if (!SameSettings(t, lastSettings)) {
                lastSettings = t;
                settingsSince = now;
            }
            if (now - settingsSince >= SETTINGS_SETTLE && !SameSettings(t, pristine)) {
                Judge(t);
            }
        }
        const bool slow = hostOpen && rate == B4800;
        if (slow && !slowOpen) {
            reopenedAt = now;
            // A host that has just opened purges right after: leave it the moment.
            nextBeacon = std::max(nextBeacon, now + AFTER_PURGE);
        }
        slowOpen = slow;
        // After the answer the host closes (purging) and reopens at 115200 at once. A host
        // that opens or purges at 4800 and stays there is searching again.
        if (discovery == Discovery::Answered && slowOpen && reopenedAt > answeredAt &&
            now - reopenedAt >= REDISCOVER_AFTER) {
            StartDiscovery(now);
            searchAfterAnswer = true;
        }
        if (discovery == Discovery::Beaconing && slowOpen && !Silent() && now >= nextBeacon) {
            SendBeacon(now);
        }
    }

    // ---------------------------------------------------------------- input
    void ReadInput(TimePoint now) {
        std::uint8_t buf[8192];
        for (int round = 0; round < 8 && master >= 0; ++round) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            // Packet mode: a status byte alone, or TIOCPKT_DATA and the data.
            if (buf[0] != TIOCPKT_DATA) {
                if ((buf[0] & TIOCPKT_FLUSHREAD) != 0) {
                    OnHostPurge(now);
                }
                continue;
            }
            OnHostBytes(buf + 1, static_cast<std::size_t>(n - 1), now);
            if (static_cast<std::size_t>(n) < sizeof buf) {
                return;
            }
        }
    }

    // Bytes from the host as the device reads them from the pty, sent with the settings the
    // host has now. Without an adapter in between they are through at once; otherwise they go
    // on the adapter's line, written no sooner than the device's last look.
    void OnHostBytes(const std::uint8_t* data, std::size_t n, TimePoint now) {
        if (n == 0) {
            return;
        }
        // The host sends with the settings it has now: judge them at once.
        termios t{};
        tcgetattr(master, &t);
        Judge(t);
        const speed_t rate = cfgetospeed(&t);
        Trace(rate == B115200 ? "host >" : rate == B4800 ? "host@4800 >" : "host@other >", data, n);
        if (HostWireModel()) {
            wire.Write(data, n, SpeedToBaud(rate), std::min(lastLook, lastToHost));
            return;
        }
        // The host set its rate before it wrote these: a host late to take up 115200 whose first
        // bytes are read in the same look as its new rate still finds its answer standing.
        OnRate(rate, now);
        HandOver(data, n, SpeedToBaud(rate), now, true);
    }

    // Bytes from the host reach the device: discovery hears them at 4800 baud, the conversation
    // at 115200 once the device has heard its answer (while it still beacons it listens at 4800,
    // where bytes at 115200 are noise). `paced`: `at` is when they were read, and the line's
    // pacing gives each its arrival; otherwise `at` is when they arrived.
    void HandOver(const std::uint8_t* data, std::size_t n, std::uint32_t baud, TimePoint at,
                  bool paced) {
        std::lock_guard<std::mutex> lock(mu);
        for (std::size_t i = 0; i < n && !gone; ++i) {
            const TimePoint arrival = paced ? pacing.Arrive(at) : at;
            // FE right after a beacon may be read only once the host is at 115200 already.
            const bool lateAnswer = data[i] == BEACON_ANSWER && discovery == Discovery::Beaconing &&
                                    conversation.Idle();
            if (Absent()) {
                continue;  // nobody on the line hears it
            }
            if (baud == 4800 || lateAnswer) {
                discoveryLog.push_back(data[i]);
                OnDiscoveryByte(data[i], at);
                continue;
            }
            if (baud != 115200) {
                continue;  // a rate the device does not talk at: noise on its line
            }
            const bool deaf = Silent() || discovery == Discovery::Beaconing;
            const int downloads = conversation.DownloadsCompleted();
            const std::size_t wants = deaf ? 0 : conversation.BlockWants();
            if (wants > 0) {
                // The bulk of a download: take the rest of the block at once.
                const std::size_t take = std::min(n - i, wants);
                hostLog.insert(hostLog.end(), data + i, data + i + take);
                conversation.ReceiveBlock(data + i, take,
                                          Since(paced ? pacing.ArriveMore(take - 1) : at));
                i += take - 1;
            } else {
                hostLog.push_back(data[i]);
                if (!deaf) {
                    conversation.Receive(data[i], Since(arrival));
                }
            }
            TakeConversationOutput();
            if (conversation.DownloadsCompleted() != downloads) {
                Save();
                Written(at);
            }
        }
    }

    Conversation::Time Since(TimePoint t) const {
        return std::chrono::duration_cast<Conversation::Time>(t - started);
    }

    // ---------------------------------------------------------------- units
    bool Absent() const {
        return unit == Unit::Away || unit == Unit::Finished || unit == Unit::Restarting;
    }
    bool Silent() const { return config.mute || Absent(); }
    // Whether units come and go, or restart: otherwise one unit stays for ever as it is.
    bool UnitsPlayed() const {
        return config.units > 0 || config.restartAfterMs >= 0 || config.swapGapMs >= 0;
    }

    // After a complete download, with mu held.
    void Written(TimePoint now) {
        if (!UnitsPlayed()) {
            return;
        }
        unit = Unit::Written;
        unitEvent = now + Millis(config.unitStayMs);
        queriesBefore = conversation.VersionQueries();
    }

    // A unit comes onto the line (a fresh one, or one back from its restart): it beacons at once
    // when a host holds the line at 4800.
    void Arrive(TimePoint now) {
        conversation.Reset();
        searchAfterAnswer = false;
        if (lastRate == B4800) {
            discovery = Discovery::Beaconing;
            answerRun = 0;
            pacing.Drop(false);
            nextBeacon = now + AFTER_PURGE;
        }
    }

    // The unit is taken away: the port is silent for the gap, then the next one comes.
    void Leave(TimePoint now, int gapMs) {
        ++unitsLeft;
        Note("the unit leaves (" + std::to_string(unitsLeft) + " of " +
             std::to_string(config.units) + ")");
        unit = unitsLeft >= config.units ? Unit::Finished : Unit::Away;
        unitEvent = now + Millis(gapMs);
        discovery = Discovery::Idle;
        conversation.Reset();
    }

    void Settle(TimePoint now) {
        unit = Unit::Settled;
        unitEvent = now + Millis(config.unitStayMs);
    }

    // A written unit waits for its verification (or long enough), then restarts, stays on the
    // line, or is taken away at once; a settled one is taken away after --unit-stay (swapped for
    // the next after --swap-gap); after the gap a fresh unit with the original stamp comes.
    void LookAtUnit(TimePoint now) {
        std::lock_guard<std::mutex> lock(mu);
        const bool swaps = config.swapGapMs >= 0;
        switch (unit) {
            case Unit::Written:
                if (conversation.VersionQueries() == queriesBefore && now < unitEvent) {
                    break;
                }
                if (config.restartAfterMs >= 0) {
                    Note("the unit restarts");
                    unit = Unit::Restarting;
                    unitEvent = now + Millis(config.restartAfterMs);
                    discovery = Discovery::Idle;
                    conversation.Reset();
                } else if (swaps || config.units <= 0) {
                    Settle(now);
                } else {
                    Leave(now, config.unitGapMs);
                }
                break;
            case Unit::Restarting:
                if (now >= unitEvent) {
                    Note("the unit is back after its restart");
                    Arrive(now);
                    Settle(now);
                }
                break;
            case Unit::Settled:
                if (config.units > 0 && now >= unitEvent) {
                    Leave(now, swaps ? config.swapGapMs : config.unitGapMs);
                }
                break;
            case Unit::Away:
                if (now >= unitEvent) {
                    Note("a fresh unit comes");
                    unit = Unit::Present;
                    conversation.SetStamp(config.stamp);
                    Arrive(now);
                }
                break;
            case Unit::Present:
            case Unit::Finished:
                break;
        }
    }

    // ---------------------------------------------------------------- saving
    // After a complete download, with mu held: whoever sees the count grow finds the file.
    void Save() const {
        if (config.savePath.empty()) {
            return;
        }
        const std::vector<std::uint8_t>& payload = conversation.Payload();
        std::ofstream file(config.savePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(payload.data()),
                   static_cast<std::streamsize>(payload.size()));
        if (!file) {
            std::fprintf(stderr, "dbloader-sim: cannot write %s\n", config.savePath.c_str());
        }
    }

    // ---------------------------------------------------------------- the thread
    TimePoint NextEvent(TimePoint now) const {
        TimePoint next = now + LOOK_AGAIN;
        if (!pacing.Empty()) {
            next = std::min(next, pacing.NextDue());
        }
        if (latencyTimer && latencyTimer->NextRelease()) {
            next = std::min(next, *latencyTimer->NextRelease());
        }
        if (!wire.Empty()) {
            next = std::min({next, now + LOOK_AGAIN_IN_FLIGHT, wire.LastThrough()});
        }
        if (discovery == Discovery::Beaconing && slowOpen) {
            next = std::min(next, nextBeacon);
        }
        return std::max(next, now);
    }

    // When the next byte leaves for the host: the line's next byte due, or the adapter's next
    // hand-over; none when nothing is on its way.
    std::optional<TimePoint> NextOut() const {
        std::optional<TimePoint> out;
        if (!pacing.Empty()) {
            out = pacing.NextDue();
        }
        if (latencyTimer && latencyTimer->NextRelease()) {
            out = out ? std::min(*out, *latencyTimer->NextRelease()) : *latencyTimer->NextRelease();
        }
        return out;
    }

    // Waits for the line, the wake pipe or `until`. With `awake` the wait ends at a byte due: the
    // device sleeps until AWAKE_BEFORE_DUE before it, then looks without sleeping until it. On a
    // timed line it also looks without sleeping for AWAKE_AFTER_REPLY after a reply.
    void Wait(pollfd* fds, nfds_t n, TimePoint until, bool awake) {
        TimePoint now = Clock::now();
        if (timed && now < lastReply + AWAKE_AFTER_REPLY) {
            const TimePoint end = std::min(until, lastReply + AWAKE_AFTER_REPLY);
            while (now < end) {
                if (poll(fds, n, 0) != 0) {
                    return;
                }
                // The host may be waiting for this processor to write its bytes.
                sched_yield();
                now = Clock::now();
            }
            if (now >= until) {
                return;
            }
        }
        const TimePoint wakeAt = awake ? std::max(now, until - AWAKE_BEFORE_DUE) : until;
        const Nanos sleep = std::max(Nanos{}, std::chrono::duration_cast<Nanos>(wakeAt - now));
        const timespec ts{static_cast<time_t>(sleep.count() / 1000000000),
                          static_cast<long>(sleep.count() % 1000000000)};
        if (ppoll(fds, n, &ts, nullptr) != 0 || !awake) {
            return;
        }
        while (Clock::now() < until && poll(fds, n, 0) == 0) {
        }
    }

    void Run() {
        // A device has a processor of its own: a host's load never delays its replies. Here it
        // shares the host's, so its thread asks for a higher priority where the system grants
        // it (root, CAP_SYS_NICE, RLIMIT_NICE); otherwise a loaded machine would make it miss
        // the host's 100 ms time-outs, a fault no device would show.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), DEVICE_NICE);
        // A paced line, or an adapter's timer, wants its bytes to leave when due: at 115200 baud
        // a byte takes 87 us, and each reply a wake-up late would make the line slower than the
        // rate it stands for.
        timed = config.lineRate > 0 || config.adapter.kind != AdapterKind::Pty;
        if (timed) {
            // The kernel lets a sleep overrun by 50 us by default.
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        }
        bool hup = false;
        while (!stopping) {
            if (gone) {
                pollfd wake{wakeRead, POLLIN, 0};
                poll(&wake, 1, -1);
                continue;
            }
            TimePoint now = Clock::now();
            const TimePoint next = NextEvent(now);
            const std::optional<TimePoint> out = timed ? NextOut() : std::nullopt;
            pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, 0, 0}};
            if (!hup) {
                // While the slave is closed the master reports POLLHUP at once: just sleep.
                fds[1].events = POLLIN | POLLPRI;
                if ((!pacing.Empty() && pacing.NextDue() <= now) || !toHost.empty()) {
                    fds[1].events |= POLLOUT;
                }
            }
            Wait(fds, hup ? 1 : 2, next, out && *out <= next);
            if (stopping) {
                break;
            }
            now = Clock::now();
            pollfd look{master, POLLIN | POLLPRI, 0};
            poll(&look, 1, 0);
            hup = (look.revents & POLLHUP) != 0;
            if ((look.revents & (POLLIN | POLLPRI)) != 0) {
                ReadInput(now);
            }
            if (gone) {
                continue;
            }
            JudgeWire(now, hup);
            if (UnitsPlayed()) {
                LookAtUnit(now);
            }
            LookAtLine(now, hup);
            lastLook = now;
            WriteDue(Clock::now());
        }
    }
};

DeviceSim::DeviceSim(SimConfig config) : m_impl(std::make_unique<Impl>(std::move(config))) {}

DeviceSim::~DeviceSim() {
    Stop();
}

bool DeviceSim::Start(std::string* error) {
    Impl& d = *m_impl;
    auto fail = [&](const char* what) {
        if (error != nullptr) {
            *error = std::string(what) + ": " + std::strerror(errno);
        }
        if (d.master >= 0) {
            close(d.master);
            d.master = -1;
        }
        return false;
    };
    if (d.thread.joinable() || d.gone) {
        if (error != nullptr) {
            *error = "already started";
        }
        return false;
    }
    d.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.master < 0) {
        return fail("posix_openpt");
    }
    if (grantpt(d.master) != 0 || unlockpt(d.master) != 0) {
        return fail("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(d.master, name, sizeof name) != 0) {
        return fail("ptsname_r");
    }
    int on = 1;
    if (ioctl(d.master, TIOCPKT, &on) != 0) {
        return fail("TIOCPKT");
    }
    if (fcntl(d.master, F_SETFL, fcntl(d.master, F_GETFL) | O_NONBLOCK) != 0) {
        return fail("fcntl");
    }
    if (tcgetattr(d.master, &d.pristine) != 0) {
        return fail("tcgetattr");
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail("pipe2");
    }
    d.wakeRead = wake[0];
    d.wakeWrite = wake[1];
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.path = name;
    }
    d.lastRate = cfgetospeed(&d.pristine);
    d.lastSettings = d.pristine;
    d.started = Clock::now();
    d.lastLook = d.started;
    d.lastToHost = d.started;
    if (d.config.adapter.kind == AdapterKind::Timer) {
        d.latencyTimer.emplace(Millis(d.config.adapter.timerMs), d.started);
    }
    d.settingsSince = d.started;
    if (d.config.lineRate > 0) {
        d.pacing = Pacing(Nanos(10LL * 1000000000LL / d.config.lineRate));
    }
    static std::once_flag pinned;
    std::call_once(pinned, KeepProgramInMemory);
    d.stopping = false;
    d.thread = std::thread([&d] { d.Run(); });
    return true;
}

void DeviceSim::Stop() {
    Impl& d = *m_impl;
    if (!d.thread.joinable()) {
        return;
    }
    d.stopping = true;
    const std::uint8_t b = 1;
    [[maybe_unused]] const ssize_t n = write(d.wakeWrite, &b, 1);
    d.thread.join();
    if (d.master >= 0) {
        close(d.master);
        d.master = -1;
    }
    close(d.wakeRead);
    close(d.wakeWrite);
    d.wakeRead = d.wakeWrite = -1;
}

std::string DeviceSim::DevicePath() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->path;
}

std::string DeviceSim::PortName() const {
    const std::string path = DevicePath();
    return path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
}

void DeviceSim::AddFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->faults.Add(fault);
}

void DeviceSim::SetStamp(std::uint32_t stamp) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->conversation.SetStamp(stamp);
}

std::vector<std::uint8_t> DeviceSim::HostBytes() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->hostLog;
}

std::vector<std::uint8_t> DeviceSim::DiscoveryBytes() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->discoveryLog;
}

void DeviceSim::ClearLog() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->hostLog.clear();
    m_impl->discoveryLog.clear();
}

std::vector<std::uint8_t> DeviceSim::Payload() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->conversation.Payload();
}

std::uint32_t DeviceSim::Stamp() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->conversation.Stamp();
}

SimStats DeviceSim::Stats() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    SimStats stats;
    stats.downloadsCompleted = m_impl->conversation.DownloadsCompleted();
    stats.versionQueries = m_impl->conversation.VersionQueries();
    stats.beaconsAnswered = m_impl->beaconsAnswered;
    stats.unitsLeft = m_impl->unitsLeft;
    return stats;
}

std::vector<std::string> DeviceSim::Problems() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->problems;
}

bool DeviceSim::Gone() const {
    return m_impl->gone;
}

}  // namespace sim
