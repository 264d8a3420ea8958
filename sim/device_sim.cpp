// The simulated device: one thread that owns the master side of a pty and plays the device's
// side of discovery, the version conversation and the download.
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
#include <sys/ioctl.h>
#include <sys/prctl.h>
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
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "sim/device_sim.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Nanos = std::chrono::nanoseconds;
using Millis = std::chrono::milliseconds;

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t BEACON = 0xFD;
constexpr std::uint8_t BEACON_ANSWER = 0xFE;
constexpr std::uint8_t CLEAR_PROGRESS = 0x2E;
constexpr int BEACON_ANSWERS = 3;
constexpr std::size_t BLOCK_SIZE = 128;

using Word = std::array<std::uint8_t, 3>;
constexpr Word SYN = {'S', 'Y', 'N'};
constexpr Word VDB = {'V', 'D', 'B'};
constexpr Word WDB = {'W', 'D', 'B'};
constexpr Word RDY = {'R', 'D', 'Y'};
constexpr Word DAT = {'D', 'A', 'T'};
constexpr Word CLR = {'C', 'L', 'R'};
constexpr Word END = {'E', 'N', 'D'};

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

// A reply as the device sends it: each byte with a pause before it.
struct TimedByte {
    std::uint8_t byte;
    int pauseMs;
};
using Reply = std::vector<TimedByte>;

Reply Bytes(const std::uint8_t* data, std::size_t n) {
    Reply r;
    r.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.push_back({data[i], 0});
    }
    return r;
}
Reply Bytes(const Word& w) {
    return Bytes(w.data(), w.size());
}
Reply Byte(std::uint8_t b) {
    return Reply{{b, 0}};
}

// What the device did with a reply that a fault may have changed.
enum class Outcome {
    Sent,      // the right reply (perhaps split, late or after noise)
    Silent,    // nothing
    Replaced,  // other bytes instead
    Gone,      // the device disappeared
};

struct FaultEntry {
    Fault fault;
    int left;
};

struct Pending {
    std::uint8_t byte;
    TimePoint due;
    bool beacon;
};

enum class Discovery { Idle, Beaconing, Answered };

enum class Phase {
    Command,         // waiting for SYN, VDB or WDB
    VersionWaitAck,  // DAT sent, the host's ACK (or NAK) next
    VersionEcho,     // stamp sent, its 4-byte echo next
    VersionEnd,      // echo acknowledged, END next
    HeaderValue,     // collecting a header value (size word, stamp, block count)
    HeaderAnswer,    // echo sent, the host's ACK or NAK (or a resend) next
    WaitClr,
    WaitEnd,  // after the clear phase
    Blocks,
    FinalEnd,
};

enum class Header { Size, Stamp, Count };

}  // namespace

struct DeviceSim::Impl {
    explicit Impl(SimConfig c) : config(std::move(c)), stamp(config.stamp) {}

    // ---- shared with the caller's threads, under mu ----
    const SimConfig config;
    mutable std::mutex mu;
    std::uint32_t stamp;
    std::vector<std::uint8_t> hostLog;
    std::vector<std::uint8_t> discoveryLog;
    std::vector<std::uint8_t> payload;
    std::vector<std::string> problems;
    std::vector<FaultEntry> faults;
    SimStats stats;
    std::atomic<bool> stopping{false};
    std::atomic<bool> gone{false};
    std::string path;

    // ---- the device's thread only (and Start/Stop around it) ----
    std::thread thread;
    int master = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    TimePoint started;
    Nanos byteTime{0};
    termios pristine{};

    bool hostOpen = false;
    bool everOpen = false;
    speed_t lastRate = B0;
    bool slowOpen = false;  // a host holds the line at 4800
    TimePoint reopenedAt;   // the host's last open or purge seen while at 4800
    TimePoint lastPurge;
    termios lastSettings{};
    TimePoint settingsSince;
    bool diagnosed = false;
    termios lastDiagnosed{};

    Discovery discovery = Discovery::Idle;
    TimePoint nextBeacon;
    TimePoint answeredAt;
    int answerRun = 0;

    Phase phase = Phase::Command;
    Word window{};
    std::size_t windowLen = 0;
    Header header = Header::Size;
    std::vector<std::uint8_t> value;
    std::array<std::uint8_t, 4> fileStamp{};
    std::uint32_t blockCount = 0;
    std::uint32_t blockIndex = 0;
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> received;

    TimePoint inputFree;   // host to device: when the line has carried what was read so far
    TimePoint outputFree;  // device to host: when the last queued byte is through
    std::deque<Pending> out;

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

    // The next fault of a step, used up by this occurrence.
    bool TakeFault(Step step, long index, Fault* fault) {
        std::lock_guard<std::mutex> lock(mu);
        for (FaultEntry& e : faults) {
            if (e.left <= 0 || e.fault.step != step) {
                continue;
            }
            if (e.fault.block >= 0 && e.fault.block != index) {
                continue;
            }
            --e.left;
            *fault = e.fault;
            return true;
        }
        return false;
    }

    // ---------------------------------------------------------------- output
    void Queue(const Reply& reply, TimePoint trigger, bool beacon) {
        TimePoint t = trigger;
        for (const TimedByte& b : reply) {
            t = std::max(t, outputFree) + Millis(b.pauseMs);
            const TimePoint due = t + byteTime;
            out.push_back({b.byte, due, beacon});
            outputFree = due;
            t = due;
        }
    }

    void DropOutput(bool beaconsOnly) {
        if (beaconsOnly) {
            std::erase_if(out, [](const Pending& p) { return p.beacon; });
        } else {
            out.clear();
        }
        outputFree = out.empty() ? TimePoint{} : out.back().due;
    }

    // The reply of one occurrence of a step, as the faults of that step shape it.
    Outcome Answer(Step step, Reply reply, TimePoint trigger, long index = -1,
                   bool beacon = false) {
        Fault f;
        if (config.mute) {
            return Outcome::Silent;
        }
        if (!TakeFault(step, index, &f)) {
            Queue(reply, trigger, beacon);
            return Outcome::Sent;
        }
        Note(std::string("fault on ") + StepName(step));
        switch (f.kind) {
            case FaultKind::Silent:
                return Outcome::Silent;
            case FaultKind::Reply:
                Queue(Bytes(f.bytes.data(), f.bytes.size()), trigger, beacon);
                return Outcome::Replaced;
            case FaultKind::Split:
                if (f.splitAt >= 0 && static_cast<std::size_t>(f.splitAt) < reply.size()) {
                    reply[static_cast<std::size_t>(f.splitAt)].pauseMs += f.pauseMs;
                }
                break;
            case FaultKind::Late:
                if (!reply.empty()) {
                    reply.front().pauseMs += f.pauseMs;
                }
                break;
            case FaultKind::Noise: {
                if (!reply.empty()) {
                    reply.front().pauseMs += f.pauseMs;
                }
                Reply noisy = Bytes(f.bytes.data(), f.bytes.size());
                noisy.insert(noisy.end(), reply.begin(), reply.end());
                reply = std::move(noisy);
                break;
            }
            case FaultKind::Disappear:
                Disappear();
                return Outcome::Gone;
        }
        Queue(reply, trigger, beacon);
        return Outcome::Sent;
    }

    void Disappear() {
        Note("the device disappears: the pty is closed");
        out.clear();
        gone = true;  // before the close: the host may look as soon as its port vanishes
        close(master);
        master = -1;
    }

    // Writes every queued byte that is due, in one write.
    void WriteDue(TimePoint now) {
        std::uint8_t buf[4096];
        std::size_t n = 0;
        for (const Pending& p : out) {
            if (p.due > now || n == sizeof buf) {
                break;
            }
            buf[n++] = p.byte;
        }
        if (n == 0) {
            return;
        }
        const ssize_t written = write(master, buf, n);
        if (written > 0) {
            Trace("dev  >", buf, static_cast<std::size_t>(written));
            out.erase(out.begin(), out.begin() + written);
        } else if (!hostOpen || (errno != EAGAIN && errno != EINTR)) {
            // Nobody listens: what a device sends then is lost on the line.
            out.erase(out.begin(), out.begin() + static_cast<long>(n));
        }
    }

    // ---------------------------------------------------------------- discovery
    void StartDiscovery(TimePoint now) {
        Note("discovery: beacons at 4800 baud");
        discovery = Discovery::Beaconing;
        answerRun = 0;
        ResetConversation();
        DropOutput(false);
        nextBeacon = std::max(now + FIRST_BEACON_SETTLE, lastPurge + AFTER_PURGE);
    }

    void SendBeacon(TimePoint now) {
        Answer(Step::Beacon, Byte(BEACON), now, -1, true);
        nextBeacon = std::max(now, outputFree) + Millis(config.beaconIntervalMs);
    }

    void OnHostPurge(TimePoint now) {
        Note("host purged its input");
        lastPurge = now;
        reopenedAt = now;
        if (discovery == Discovery::Beaconing && lastRate == B4800) {
            nextBeacon = now + AFTER_PURGE;
        }
    }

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
        answeredAt = now;
        DropOutput(true);
        std::lock_guard<std::mutex> lock(mu);
        ++stats.beaconsAnswered;
    }

    // ---------------------------------------------------------------- line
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
        if (rate != lastRate) {
            everOpen = true;
            Note("host set " + std::to_string(SpeedToBaud(rate)) + " baud");
            lastRate = rate;
            if (rate == B4800) {
                StartDiscovery(now);
            } else {
                DropOutput(true);
            }
        }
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
        }
        if (discovery == Discovery::Beaconing && slowOpen && !config.mute && now >= nextBeacon) {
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
        std::vector<std::uint8_t> toHostLog;
        std::vector<std::uint8_t> toDiscoveryLog;
        for (std::size_t i = 0; i < n && !gone; ++i) {
            const TimePoint at = Arrive(now);
            // FE right after a beacon may be read only once the host is at 115200 already.
            const bool lateAnswer = data[i] == BEACON_ANSWER && discovery == Discovery::Beaconing &&
                                    phase == Phase::Command && windowLen == 0;
            if (rate == B4800 || lateAnswer) {
                toDiscoveryLog.push_back(data[i]);
                OnDiscoveryByte(data[i], now);
                continue;
            }
            if (rate != B115200) {
                continue;  // a rate the device does not talk at: noise on its line
            }
            if (phase == Phase::Blocks && !config.mute) {
                // The bulk of a download: take the rest of the block at once.
                const std::size_t take = std::min(n - i, BLOCK_SIZE + 1 - block.size());
                block.insert(block.end(), data + i, data + i + take);
                toHostLog.insert(toHostLog.end(), data + i, data + i + take);
                i += take - 1;
                inputFree += byteTime * static_cast<long>(take - 1);
                if (block.size() == BLOCK_SIZE + 1) {
                    OnBlock(inputFree);
                }
                continue;
            }
            toHostLog.push_back(data[i]);
            if (!config.mute) {
                OnConversationByte(data[i], at);
            }
        }
        std::lock_guard<std::mutex> lock(mu);
        hostLog.insert(hostLog.end(), toHostLog.begin(), toHostLog.end());
        discoveryLog.insert(discoveryLog.end(), toDiscoveryLog.begin(), toDiscoveryLog.end());
    }

    // When a byte read now has come through the line.
    TimePoint Arrive(TimePoint now) {
        inputFree = std::max(inputFree, now) + byteTime;
        return inputFree;
    }

    // ---------------------------------------------------------------- conversation
    void ResetConversation() {
        phase = Phase::Command;
        windowLen = 0;
        value.clear();
        block.clear();
        received.clear();
        blockIndex = 0;
    }

    bool WindowIs(const Word& w) const { return windowLen == 3 && window == w; }

    void OnConversationByte(std::uint8_t b, TimePoint at) {
        switch (phase) {
            case Phase::VersionWaitAck:
                if (b == ACK) {
                    std::uint32_t s = 0;
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        s = stamp;
                    }
                    const std::uint8_t bytes[4] = {
                        static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                        static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)};
                    value.clear();
                    phase = Answer(Step::StampSend, Bytes(bytes, 4), at) == Outcome::Silent
                                ? Phase::Command
                                : Phase::VersionEcho;
                    return;
                }
                phase = Phase::Command;
                if (b == NAK) {
                    return;
                }
                break;  // anything else: perhaps the start of a command
            case Phase::VersionEcho: {
                value.push_back(b);
                if (value.size() < 4) {
                    return;
                }
                std::uint32_t s = 0;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    s = stamp;
                }
                const std::uint32_t echoed = static_cast<std::uint32_t>(value[0]) |
                                             static_cast<std::uint32_t>(value[1]) << 8 |
                                             static_cast<std::uint32_t>(value[2]) << 16 |
                                             static_cast<std::uint32_t>(value[3]) << 24;
                const bool right = echoed == s;
                value.clear();
                Answer(Step::EchoAck, Byte(right ? ACK : NAK), at);
                phase = right ? Phase::VersionEnd : Phase::Command;
                return;
            }
            case Phase::HeaderValue:
                value.push_back(b);
                if (value.size() == HeaderSize()) {
                    const Step step = header == Header::Size    ? Step::SizeEcho
                                      : header == Header::Stamp ? Step::StampEcho
                                                                : Step::CountEcho;
                    // Without an echo the host resends the value: keep collecting.
                    const Reply echo = Bytes(value.data(), value.size());
                    if (Answer(step, echo, at) == Outcome::Silent) {
                        value.clear();
                    } else {
                        phase = Phase::HeaderAnswer;
                    }
                }
                return;
            case Phase::HeaderAnswer:
                if (b == ACK) {
                    AcceptHeader();
                } else {
                    // NAK: the host resends. Anything else: the host heard no echo in time
                    // and this is the first byte of its resend.
                    phase = Phase::HeaderValue;
                    value.clear();
                    if (b != NAK) {
                        value.push_back(b);
                    }
                }
                return;
            default:
                break;
        }

        // Command-like phases: the last three bytes name a command; garbage falls away.
        if (windowLen == 3) {
            window = {window[1], window[2], b};
        } else {
            window[windowLen++] = b;
        }
        if (windowLen < 3) {
            return;
        }
        if (WindowIs(SYN)) {
            windowLen = 0;
            if (Answer(Step::SynEcho, Bytes(SYN), at) != Outcome::Silent) {
                ResetConversation();
            }
            return;
        }
        switch (phase) {
            case Phase::Command:
                if (WindowIs(VDB)) {
                    windowLen = 0;
                    if (Answer(Step::VdbReply, Bytes(DAT), at) != Outcome::Silent) {
                        phase = Phase::VersionWaitAck;
                    }
                } else if (WindowIs(WDB)) {
                    windowLen = 0;
                    if (Answer(Step::WdbReply, Bytes(RDY), at) != Outcome::Silent) {
                        header = Header::Size;
                        value.clear();
                        phase = Phase::HeaderValue;
                    }
                }
                return;
            case Phase::VersionEnd:
                if (WindowIs(END)) {
                    windowLen = 0;
                    const Outcome o = Answer(Step::EndAck, Byte(ACK), at);
                    if (o == Outcome::Sent) {
                        std::lock_guard<std::mutex> lock(mu);
                        ++stats.versionQueries;
                    }
                    if (o != Outcome::Silent) {
                        phase = Phase::Command;
                    }
                }
                return;
            case Phase::WaitClr:
                if (WindowIs(CLR)) {
                    windowLen = 0;
                    if (Answer(Step::ClearPhase, ClearPhase(), at) != Outcome::Silent) {
                        phase = Phase::WaitEnd;
                    }
                }
                return;
            case Phase::WaitEnd:
                if (WindowIs(END)) {
                    windowLen = 0;
                    if (Answer(Step::EndReply, Bytes(RDY), at) != Outcome::Silent) {
                        block.clear();
                        received.clear();
                        blockIndex = 0;
                        phase = blockCount == 0 ? Phase::FinalEnd : Phase::Blocks;
                    }
                }
                return;
            case Phase::FinalEnd:
                if (WindowIs(END)) {
                    windowLen = 0;
                    const Outcome o = Answer(Step::FinalAck, Byte(ACK), at);
                    if (o == Outcome::Sent) {
                        CompleteDownload();
                    }
                    if (o != Outcome::Silent) {
                        phase = Phase::Command;
                    }
                }
                return;
            default:
                return;
        }
    }

    std::size_t HeaderSize() const { return header == Header::Stamp ? 4 : 2; }

    void AcceptHeader() {
        value.resize(HeaderSize());
        switch (header) {
            case Header::Size:
                header = Header::Stamp;
                phase = Phase::HeaderValue;
                break;
            case Header::Stamp:
                std::copy(value.begin(), value.end(), fileStamp.begin());
                header = Header::Count;
                phase = Phase::HeaderValue;
                break;
            case Header::Count:
                blockCount = static_cast<std::uint32_t>(value[0] | value[1] << 8);
                phase = Phase::WaitClr;
                windowLen = 0;
                break;
        }
        value.clear();
    }

    Reply ClearPhase() const {
        Reply r;
        for (std::uint32_t i = 0; i < config.clearBytes; ++i) {
            r.push_back({CLEAR_PROGRESS, config.clearPaceMs});
        }
        r.push_back({ACK, config.clearPaceMs});
        return r;
    }

    void OnBlock(TimePoint at) {
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
            sum ^= block[i];
        }
        const bool good = sum == block[BLOCK_SIZE];
        const Outcome o = Answer(Step::BlockAck, Byte(good ? ACK : NAK), at, blockIndex);
        if (good && o == Outcome::Sent) {
            received.insert(received.end(), block.begin(), block.begin() + BLOCK_SIZE);
            if (++blockIndex == blockCount) {
                phase = Phase::FinalEnd;
                windowLen = 0;
            }
        }
        block.clear();
    }

    void CompleteDownload() {
        const std::uint32_t newStamp = static_cast<std::uint32_t>(fileStamp[0]) |
                                       static_cast<std::uint32_t>(fileStamp[1]) << 8 |
                                       static_cast<std::uint32_t>(fileStamp[2]) << 16 |
                                       static_cast<std::uint32_t>(fileStamp[3]) << 24;
        Note("download complete: " + std::to_string(received.size()) + " bytes, stamp " +
             std::to_string(newStamp));
        if (!config.savePath.empty()) {
            std::ofstream file(config.savePath, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(received.data()),
                       static_cast<std::streamsize>(received.size()));
            if (!file) {
                std::fprintf(stderr, "dbloader-sim: cannot write %s\n", config.savePath.c_str());
            }
        }
        std::lock_guard<std::mutex> lock(mu);
        payload = std::move(received);
        received.clear();
        stamp = newStamp;
        ++stats.downloadsCompleted;
    }

    // ---------------------------------------------------------------- the thread
    TimePoint NextEvent(TimePoint now) const {
        TimePoint next = now + LOOK_AGAIN;
        if (!out.empty()) {
            next = std::min(next, out.front().due);
        }
        if (discovery == Discovery::Beaconing && slowOpen) {
            next = std::min(next, nextBeacon);
        }
        return std::max(next, now);
    }

    void Run() {
        if (config.lineRate > 0) {
            // The kernel lets a sleep overrun by 50 us by default; at 115200 baud a byte takes
            // 87 us, so a paced line would drift behind the rate it stands for.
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
            const Nanos wait = std::chrono::duration_cast<Nanos>(NextEvent(now) - now);
            const timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                              static_cast<long>(wait.count() % 1000000000)};
            pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, 0, 0}};
            if (!hup) {
                // While the slave is closed the master reports POLLHUP at once: just sleep.
                fds[1].events = POLLIN | POLLPRI;
                if (!out.empty() && out.front().due <= now) {
                    fds[1].events |= POLLOUT;
                }
            }
            ppoll(fds, hup ? 1 : 2, &ts, nullptr);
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
            LookAtLine(now, hup);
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
    d.settingsSince = d.started;
    if (d.config.lineRate > 0) {
        d.byteTime = Nanos(10LL * 1000000000LL / d.config.lineRate);
    }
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
    m_impl->faults.push_back({fault, fault.times});
}

void DeviceSim::SetStamp(std::uint32_t stamp) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->stamp = stamp;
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
    return m_impl->payload;
}

std::uint32_t DeviceSim::Stamp() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->stamp;
}

SimStats DeviceSim::Stats() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->stats;
}

std::vector<std::string> DeviceSim::Problems() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->problems;
}

bool DeviceSim::Gone() const {
    return m_impl->gone;
}

}  // namespace sim
