// A randomized fault soak: dbloader-cli runs downloads and version queries against dbloader-sim,
// each run with its own simulated device, image and faults drawn from a seed.
//
//   bench_soak [--jobs J] [--base-seed B] [--bin DIR] [--show] N   N runs, seeds B .. B+N-1
//   bench_soak --seed S                                             replays the run of seed S
//   --plan prints the runs and the outcomes the rules give them without running them.
//
// The expected outcome of a run is worked out from the protocol's rules alone:
// - every wait for a reply or an echo lasts 100 ms, every clear-phase byte and every block
//   acknowledgement 1000 ms; a read of k bytes ends 50 ms after a byte when the next does not
//   come, so a wait of T ms for k bytes gives up after at most T + 10 k + 50 ms;
// - SYN, WDB, END (after the clear phase) and the final END get one chance;
// - a header value (size word, stamp, block count) is sent at most five times when its echo does
//   not come and six times when the echo is wrong; time-outs and wrong echoes share one count;
// - a block is sent at most five times in a row, and a block that gets no answer fails at once;
// - the version query makes at most two attempts, each from discovery on, and succeeds only with
//   a valid stamp; discovery hears the first byte within its 100 ms window and wants the beacon.
// A download succeeds only when every block was acknowledged and the device saved exactly the
// whole blocks of the payload. Every run must end within the time its faults allow (the sum of
// its waits, plus slack), its exit code and its last line must agree, and the image file must be
// unchanged. Fault values keep well away from each boundary, so that a busy machine cannot move
// a run to the other side of one. Still, a process held up by the scheduler for longer than a
// time-out misses it for real: a failing run is tried again, up to three times in all, and one
// that passes on a later try is listed with what went wrong the first time.
//
// Left out, because the rules leave their outcome to timing or to bytes that arrive after the
// host has moved on: noise before a block's ACK (the host resends the block the device kept and
// takes the late ACK for the resend, one block out of step); noise, short or split echoes of a
// header value, and late echoes that only some resends of it get; a device that disappears during
// a version query or in discovery (the port's number is free for any other program at once).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/conversation.h"
#include "sim/device_sim.h"
#include "sim/fault_book.h"
#include "tests/support/child.h"
#include "tests/support/image_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ the rules' numbers
constexpr int REPLY_WAIT_MS = 100;            // replies and echoes
constexpr int LONG_WAIT_MS = 1000;            // each clear-phase byte, each block acknowledgement
constexpr int HEADER_TIMEOUTS_ALLOWED = 4;    // the fifth time-out fails
constexpr int HEADER_MISMATCHES_ALLOWED = 5;  // the sixth wrong echo fails
constexpr int BLOCK_REFUSALS_ALLOWED = 4;     // the fifth refusal in a row fails
constexpr int READ_GAP_MS = 50;  // a read ends this long after a byte when the next does not come
constexpr int PAYLOAD_OFFSET = 65536;
constexpr int BLOCK_SIZE = 128;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t BEACON = 0xFD;
constexpr std::uint8_t CLEAR_PROGRESS = 0x2E;

// Longest a wait of T ms for k bytes can last when nothing (or too little) comes.
int WaitMax(int t, int k) {
    return t + 10 * k + READ_GAP_MS;
}

// The device's first beacon follows the host's purge by about this much, then one every 20 ms.
constexpr int FIRST_BEACON_MS = 5;
constexpr int BEACON_INTERVAL_MS = 20;

// Pauses drawn on either side of a boundary, with a margin from it.
constexpr int LATE_UNDER_MAX = 60;   // < 100 ms
constexpr int LATE_OVER_MIN = 260;   // > 100 + 10 k + 50 ms for k <= 4, and past the host's
constexpr int LATE_OVER_MAX = 400;   // reopening at 4800 (which drops a late reply)
constexpr int SPLIT_UNDER_MAX = 15;  // < 50 ms between the bytes of a reply
constexpr int SPLIT_OVER_MIN = 150;  // > 50 ms, and past a busy host's read
constexpr int SPLIT_OVER_MAX = 300;
constexpr int LONG_UNDER_MAX = 850;  // < 1000 ms
constexpr int LONG_OVER_MIN = 1250;  // > 1000 + 60 ms
constexpr int LONG_OVER_MAX = 1400;
constexpr int BEACON_LATE_TWICE_MIN = 700;  // past two searches of at most 160 ms each and
constexpr int BEACON_LATE_TWICE_MAX = 900;  // the closing and opening between them
constexpr int HEADER_LATE_MIN = 1500;       // longer than the rest of a header exchange can last
constexpr int HEADER_LATE_MAX = 2500;

// Time allowed beside the rules' waits: process start and end, port opening, line time.
constexpr int OPEN_MS = 30;
constexpr int EXCHANGE_MS = 3;
constexpr int BLOCK_MS = 3;
constexpr int NO_DEVICE_NOTE_MS = 300;  // the command line looks for the port's holder
constexpr int SLACK_MS = 700;
constexpr int KILL_AFTER_BOUND_MS = 10000;
constexpr std::chrono::milliseconds STOP_WITHIN{3000};  // a program asked to end, before a kill
constexpr int RUN_NICENESS = -10;
constexpr int STALL_TICK_MS = 5;
constexpr long STALL_MS = 20;  // hold-ups this long are noted
constexpr int MOST_TRIES = 3;

// ------------------------------------------------------------------ random numbers
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : m_gen(seed) {}
    // Uniform in [lo, hi] (the tiny modulo bias does not matter here).
    long Int(long lo, long hi) {
        const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
        return lo + static_cast<long>(m_gen() % span);
    }
    bool Chance(int percent) { return Int(0, 99) < percent; }
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(Int(0, static_cast<long>(items.size()) - 1))];
    }

  private:
    std::mt19937_64 m_gen;
};

// ------------------------------------------------------------------ faults
using sim::FaultKind;
using sim::Step;

// What one occurrence of a faulty reply is to the host, by the rules.
enum class Seen {
    Ok,       // the right reply, in time
    Timeout,  // nothing within the wait
    Wrong,    // something other than the right reply (a short, split or noisy read included)
    Gone,     // the device disappeared: this and every later wait times out
};

constexpr int EVERY = INT_MAX;  // xTIMES "*": every occurrence

// A fault for the device, with the model's reading of one occurrence of it (not for the clear
// phase, which is worked out byte by byte, and not for the beacon, see Scenario::foundInAttempt).
struct PlannedFault : sim::Fault {
    Seen seen = Seen::Ok;
    int delayMs = 0;     // Ok: when the reply is complete
    bool stall = false;  // a header echo so late that every later echo of the exchange is too
};

// Bytes that stand in for wrong replies and noise; none is ACK.
const std::vector<std::uint8_t> ODD_BYTES = {0x00, NAK,  CLEAR_PROGRESS, 0x41,
                                             0x58, 0x7F, 0xAA,           0xFF};

std::uint8_t OddByteBut(Rng& rng, std::uint8_t avoid) {
    std::uint8_t b = 0;
    do {
        b = rng.Pick(ODD_BYTES);
    } while (b == avoid);
    return b;
}

// ------------------------------------------------------------------ a run
enum class Op { Download, Version };

struct Scenario {
    std::uint64_t seed = 0;
    Op op = Op::Download;
    // the image
    std::uint32_t payloadLength = 0;
    std::uint16_t sizeWord = 0;
    std::uint32_t imageStamp = 0;
    bool lengthRuleHolds = true;
    // the device
    std::uint32_t deviceStamp = 0;
    int clearBytes = 0;
    int clearPaceMs = 0;
    std::vector<PlannedFault> faults;  // in the order given to the device
    // Discovery: the attempt (1 or 2) whose search hears the beacon first, 0 for none, and
    // when the beacon comes.
    int foundInAttempt = 1;
    int beaconMs = FIRST_BEACON_MS;

    std::uint32_t Blocks() const { return payloadLength / BLOCK_SIZE; }
};

Bytes Le(std::uint32_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return b;
}

// Neither ACK nor NAK anywhere: a stray byte of it can never pass for either.
bool Plain(std::uint32_t v) {
    for (std::uint8_t b : Le(v, 4)) {
        if (b == ACK || b == NAK) {
            return false;
        }
    }
    return true;
}

std::uint32_t ValidStamp(Rng& rng) {
    for (;;) {
        const auto s = static_cast<std::uint32_t>(rng.Int(2014, 2114) * 10000 +
                                                  rng.Int(1, 12) * 100 + rng.Int(1, 28));
        if (Plain(s)) {
            return s;
        }
    }
}

bool StampIsValid(std::uint32_t s) {
    const auto v = static_cast<std::int32_t>(s);
    if (v < 10000000 || v > 99999999) {
        return false;
    }
    const int year = v / 10000;
    const int month = v / 100 % 100;
    const int day = v % 100;
    return year > 2013 && year <= 2114 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string FormatStamp(std::uint32_t s) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u", s / 10000, s / 100 % 100, s % 100);
    return buf;
}

// ------------------------------------------------------------------ drawing faults
int DrawTimes(Rng& rng, Op op) {
    if (op == Op::Download) {
        return 1;
    }
    // The version query asks twice: the same fault in both attempts, or in the first only.
    const long r = rng.Int(0, 99);
    return r < 70 ? 1 : r < 85 ? 2 : EVERY;
}

// A reply the host hears wrongly whatever its buffer held before: all k bytes with one changed,
// or fewer bytes whose first is already wrong.
Bytes WrongReply(Rng& rng, const Bytes& right) {
    Bytes b;
    if (right.size() > 1 && rng.Chance(50)) {
        b = right;
        const auto i = static_cast<std::size_t>(rng.Int(0, static_cast<long>(b.size()) - 1));
        b[i] = OddByteBut(rng, right[i]);
        return b;
    }
    const long n = rng.Int(1, static_cast<long>(right.size()));
    b.push_back(OddByteBut(rng, right[0]));
    for (long i = 1; i < n; ++i) {
        b.push_back(rng.Pick(ODD_BYTES));
    }
    return b;
}

// A reply that still comes in time: `pauseMs` late (Late), or with a pause inside (Split).
void InTime(PlannedFault* f, FaultKind kind, long pauseMs) {
    f->kind = kind;
    f->pauseMs = static_cast<int>(pauseMs);
    f->seen = Seen::Ok;
    f->delayMs = f->pauseMs;
}

// A reply that comes after the wait for it has ended.
void TooLate(PlannedFault* f, long pauseMs) {
    f->kind = FaultKind::Late;
    f->pauseMs = static_cast<int>(pauseMs);
    f->seen = Seen::Timeout;
}

// A reply that comes once per attempt (SYN, WDB, END, VDB, the stamp, the acknowledgements).
PlannedFault DrawSingle(Rng& rng, Step step, const Bytes& right, Op op) {
    PlannedFault f;
    f.step = step;
    f.times = DrawTimes(rng, op);
    const int k = static_cast<int>(right.size());
    // Two in five within the time-outs (late, or split, but in time), the rest beyond.
    std::vector<int> kinds;
    if (rng.Chance(40)) {
        kinds.push_back(2);
        if (k > 1) {
            kinds.push_back(4);
        }
    } else {
        for (int kind : {0, 1, 3, 6}) {
            kinds.push_back(kind);
        }
        if (k > 1) {
            kinds.push_back(5);
        }
        if (op == Op::Download) {
            kinds.push_back(7);
        }
    }
    switch (rng.Pick(kinds)) {
        case 0:
            f.kind = FaultKind::Silent;
            f.seen = Seen::Timeout;
            break;
        case 1:
            f.kind = FaultKind::Reply;
            f.bytes = WrongReply(rng, right);
            f.seen = Seen::Wrong;
            break;
        case 2:
            InTime(&f, FaultKind::Late, rng.Int(5, LATE_UNDER_MAX));
            break;
        case 3:
            TooLate(&f, rng.Int(LATE_OVER_MIN, LATE_OVER_MAX));
            break;
        case 4:
            f.splitAt = static_cast<int>(rng.Int(1, k - 1));
            InTime(&f, FaultKind::Split, rng.Int(2, SPLIT_UNDER_MAX));
            break;
        case 5:
            // The host's read ends with the first bytes: a short reply. In a second attempt
            // those bytes land on the first attempt's, so the first attempt must have read
            // no more of the right reply than this (the same split, or nothing).
            f.kind = FaultKind::Split;
            f.splitAt = static_cast<int>(rng.Int(1, k - 1));
            f.pauseMs = static_cast<int>(rng.Int(SPLIT_OVER_MIN, SPLIT_OVER_MAX));
            f.seen = Seen::Wrong;
            if (f.times == 2) {
                f.times = EVERY;
            }
            break;
        case 6:
            f.kind = FaultKind::Noise;
            f.bytes = {OddByteBut(rng, right[0])};
            if (rng.Chance(30)) {
                f.bytes.push_back(rng.Pick(ODD_BYTES));
            }
            f.pauseMs = static_cast<int>(rng.Int(0, 40));
            f.seen = Seen::Wrong;
            break;
        default:
            f.kind = FaultKind::Disappear;
            f.seen = Seen::Gone;
            break;
    }
    return f;
}

// How many times in a row a reply goes wrong: half the time just within the retry limit or
// just beyond it, otherwise anything from once to `most`.
int NearLimit(Rng& rng, int allowed, int most) {
    return static_cast<int>(rng.Chance(50) ? rng.Int(allowed, allowed + 1) : rng.Int(1, most));
}

// An echo of a header value, which the host sends again after a time-out or a wrong echo.
PlannedFault DrawHeader(Rng& rng, Step step, const Bytes& value) {
    PlannedFault f;
    f.step = step;
    const long r = rng.Int(0, 99);
    if (r < 30) {
        f.kind = FaultKind::Silent;
        f.times = NearLimit(rng, HEADER_TIMEOUTS_ALLOWED, 7);
        f.seen = Seen::Timeout;
    } else if (r < 60) {
        f.kind = FaultKind::Reply;
        f.times = NearLimit(rng, HEADER_MISMATCHES_ALLOWED, 8);
        f.bytes = value;
        const auto i = static_cast<std::size_t>(rng.Int(0, static_cast<long>(value.size()) - 1));
        f.bytes[i] = static_cast<std::uint8_t>(f.bytes[i] ^ rng.Int(1, 255));
        f.seen = Seen::Wrong;
    } else if (r < 72) {
        f.times = static_cast<int>(rng.Int(1, 3));
        InTime(&f, FaultKind::Late, rng.Int(5, LATE_UNDER_MAX));
    } else if (r < 82) {
        // Later echoes queue behind this one: the rest of the exchange hears nothing.
        TooLate(&f, rng.Int(HEADER_LATE_MIN, HEADER_LATE_MAX));
        f.stall = true;
    } else if (r < 94) {
        f.times = static_cast<int>(rng.Int(1, 3));
        f.splitAt = static_cast<int>(rng.Int(1, static_cast<long>(value.size()) - 1));
        InTime(&f, FaultKind::Split, rng.Int(2, SPLIT_UNDER_MAX));
    } else {
        f.kind = FaultKind::Disappear;
        f.seen = Seen::Gone;
    }
    return f;
}

// A pause that makes a clear-phase gap of `pace` plus it land clearly under or over 1000 ms.
int LongPause(Rng& rng, int paceMs, bool over) {
    if (over) {
        return static_cast<int>(rng.Int(LONG_OVER_MIN, LONG_OVER_MAX)) - std::min(paceMs, 1000);
    }
    const int room = LONG_UNDER_MAX - paceMs;
    return room <= 50 ? 0 : static_cast<int>(rng.Int(50, room));
}

PlannedFault DrawClear(Rng& rng, const Scenario& s) {
    PlannedFault f;
    f.step = Step::ClearPhase;
    const bool over = rng.Chance(35);
    switch (rng.Int(0, 5)) {
        case 0:
            f.kind = FaultKind::Silent;
            break;
        case 1:
            f.kind = FaultKind::Reply;
            for (long i = rng.Int(0, 4); i > 0; --i) {
                f.bytes.push_back(rng.Pick(ODD_BYTES));
            }
            if (f.bytes.empty() || rng.Chance(75)) {
                f.bytes.push_back(ACK);
            }
            break;
        case 2:
            f.kind = FaultKind::Split;
            f.splitAt = static_cast<int>(rng.Int(1, s.clearBytes + 1));
            f.pauseMs = LongPause(rng, s.clearPaceMs, over);
            break;
        case 3:
            f.kind = FaultKind::Late;
            f.pauseMs = LongPause(rng, s.clearPaceMs, over);
            break;
        case 4:
            f.kind = FaultKind::Noise;
            f.bytes = {rng.Pick(ODD_BYTES)};
            f.pauseMs = LongPause(rng, s.clearPaceMs, over);
            break;
        default:
            f.kind = FaultKind::Disappear;
            break;
    }
    return f;
}

PlannedFault DrawBlockAck(Rng& rng, const Scenario& s) {
    PlannedFault f;
    f.step = Step::BlockAck;
    const long last = std::max<long>(static_cast<long>(s.Blocks()) - 1, 0);
    const long at = rng.Int(0, last);
    const long r = rng.Int(0, 99);
    if (r < 45) {
        f.kind = FaultKind::Reply;
        f.bytes = {rng.Pick(ODD_BYTES)};
        f.times = rng.Chance(10) ? EVERY : NearLimit(rng, BLOCK_REFUSALS_ALLOWED, 6);
        f.block = rng.Chance(70) ? at : -1;
        f.seen = Seen::Wrong;
        return f;
    }
    f.block = at;
    if (r < 60) {
        f.kind = FaultKind::Silent;
        f.seen = Seen::Timeout;
    } else if (r < 75) {
        f.times = static_cast<int>(rng.Int(1, 2));
        InTime(&f, FaultKind::Late, rng.Int(100, 600));
    } else if (r < 85) {
        TooLate(&f, rng.Int(LONG_OVER_MIN, LONG_OVER_MAX));
    } else {
        f.kind = FaultKind::Disappear;
        f.seen = Seen::Gone;
    }
    return f;
}

// A beacon the device sends before the host's last purge of its opening is lost: a single
// search gets the fault on its first few beacons, so that it still hears it first. (A second
// search hears the device anyway, whichever beacon of the first search the fault took.)
int BeaconNoiseTimes(Rng& rng, bool twice) {
    if (!twice) {
        return static_cast<int>(rng.Int(3, 4));
    }
    return rng.Chance(30) ? EVERY : 1;
}

// The beacon: heard first within the window, or not. Sets where the device is found.
PlannedFault DrawBeacon(Rng& rng, Scenario* s) {
    PlannedFault f;
    f.step = Step::Beacon;
    const bool twice = s->op == Op::Version;
    switch (rng.Int(0, 5)) {
        case 0:  // the first one or two beacons left out: the next is still early
            f.kind = FaultKind::Silent;
            f.times = static_cast<int>(rng.Int(1, 2));
            s->beaconMs = FIRST_BEACON_MS + BEACON_INTERVAL_MS * f.times;
            break;
        case 1:  // no beacon for far longer than the window
            f.kind = FaultKind::Silent;
            f.times = twice || rng.Chance(50) ? EVERY : static_cast<int>(rng.Int(14, 20));
            s->foundInAttempt = 0;
            break;
        case 2:
            f.kind = FaultKind::Late;
            f.pauseMs = static_cast<int>(rng.Int(5, 50));
            s->beaconMs = FIRST_BEACON_MS + f.pauseMs;
            break;
        case 3:  // after the window (of both searches: later beacons queue behind it)
            f.kind = FaultKind::Late;
            f.pauseMs =
                static_cast<int>(twice ? rng.Int(BEACON_LATE_TWICE_MIN, BEACON_LATE_TWICE_MAX)
                                       : rng.Int(LATE_OVER_MIN, LATE_OVER_MAX));
            s->foundInAttempt = 0;
            break;
        case 4:
            f.kind = FaultKind::Noise;
            f.bytes = {OddByteBut(rng, BEACON)};
            f.times = BeaconNoiseTimes(rng, twice);
            // The beacon after the noise could open the second search; sent with the noise,
            // it goes with it.
            f.pauseMs = f.times == EVERY ? 0 : static_cast<int>(rng.Int(0, 40));
            s->foundInAttempt = twice && f.times == 1 ? 2 : 0;
            break;
        default:
            f.kind = FaultKind::Reply;
            f.bytes = {OddByteBut(rng, BEACON)};
            f.times = BeaconNoiseTimes(rng, twice);
            s->foundInAttempt = twice && f.times == 1 ? 2 : 0;
            break;
    }
    return f;
}

Scenario Draw(std::uint64_t seed) {
    Rng rng(seed);
    Scenario s;
    s.seed = seed;
    s.op = rng.Chance(70) ? Op::Download : Op::Version;

    // The image: no whole block, a few, or a few hundred; a tail past the last block or none.
    const long size = rng.Int(0, 99);
    std::uint32_t blocks = size < 15   ? 0
                           : size < 60 ? static_cast<std::uint32_t>(rng.Int(1, 40))
                           : size < 90 ? static_cast<std::uint32_t>(rng.Int(41, 200))
                                       : static_cast<std::uint32_t>(rng.Int(201, 400));
    if ((blocks & 0xFF) == ACK || (blocks & 0xFF) == NAK) {
        ++blocks;
    }
    const auto tail = static_cast<std::uint32_t>(blocks == 0      ? rng.Int(1, BLOCK_SIZE - 1)
                                                 : rng.Chance(50) ? 0
                                                                  : rng.Int(1, BLOCK_SIZE - 1));
    s.payloadLength = blocks * BLOCK_SIZE + tail;
    s.imageStamp = ValidStamp(rng);
    s.lengthRuleHolds = s.op == Op::Version || !rng.Chance(4);
    do {
        const long most = s.payloadLength / 16;
        s.sizeWord = static_cast<std::uint16_t>(s.lengthRuleHolds ? rng.Int(0, most)
                                                                  : most + rng.Int(1, 50));
    } while ((s.sizeWord & 0xFF) == ACK || (s.sizeWord & 0xFF) == NAK);

    // The device.
    s.deviceStamp = ValidStamp(rng);
    if (s.op == Op::Version && rng.Chance(15)) {
        const std::vector<std::uint32_t> invalid = {0,        20131231, 20151301,   20150900,
                                                    21150101, 12345678, 0x8131A3C2u};
        s.deviceStamp = rng.Pick(invalid);
    }
    const long pace = rng.Int(0, 99);
    s.clearBytes = static_cast<int>(rng.Chance(10) ? rng.Int(20, 60) : rng.Int(0, 8));
    if (pace < 75) {
        s.clearPaceMs = 0;
    } else if (pace < 92) {
        s.clearPaceMs = static_cast<int>(rng.Int(1, 30));
    } else if (pace < 97) {  // each byte just under the time-out
        s.clearBytes = static_cast<int>(rng.Int(0, 1));
        s.clearPaceMs = static_cast<int>(rng.Int(500, LONG_UNDER_MAX - 100));
    } else {  // just over it
        s.clearBytes = static_cast<int>(rng.Int(0, 1));
        s.clearPaceMs = static_cast<int>(rng.Int(LONG_OVER_MIN, LONG_OVER_MAX));
    }

    // The faults: none, or one to three, on the steps of this conversation.
    const std::vector<Step> downloadSteps = {
        Step::Beacon,    Step::SynEcho,   Step::WdbReply,   Step::SizeEcho,
        Step::StampEcho, Step::CountEcho, Step::ClearPhase, Step::EndReply,
        Step::BlockAck,  Step::BlockAck,  Step::FinalAck,
    };
    const std::vector<Step> versionSteps = {Step::Beacon,    Step::SynEcho, Step::VdbReply,
                                            Step::StampSend, Step::EchoAck, Step::EndAck};
    const std::vector<Step>& steps = s.op == Op::Download ? downloadSteps : versionSteps;
    const long many = rng.Int(0, 99);
    const long count = many < 10 ? 0 : many < 60 ? 1 : many < 85 ? 2 : 3;
    bool disappears = false;
    for (long i = 0; i < count; ++i) {
        const Step step = rng.Pick(steps);
        const bool repeatable = step == Step::SizeEcho || step == Step::StampEcho ||
                                step == Step::CountEcho || step == Step::BlockAck;
        const bool taken = std::any_of(s.faults.begin(), s.faults.end(),
                                       [&](const PlannedFault& f) { return f.step == step; });
        if (taken && !repeatable) {
            continue;
        }
        PlannedFault f;
        switch (step) {
            case Step::Beacon:
                f = DrawBeacon(rng, &s);
                break;
            case Step::SynEcho:
                f = DrawSingle(rng, step, {'S', 'Y', 'N'}, s.op);
                break;
            case Step::WdbReply:
            case Step::EndReply:
                f = DrawSingle(rng, step, {'R', 'D', 'Y'}, s.op);
                break;
            case Step::VdbReply:
                f = DrawSingle(rng, step, {'D', 'A', 'T'}, s.op);
                break;
            case Step::StampSend:
                f = DrawSingle(rng, step, Le(s.deviceStamp, 4), s.op);
                break;
            case Step::FinalAck:
            case Step::EchoAck:
            case Step::EndAck:
                f = DrawSingle(rng, step, {ACK}, s.op);
                break;
            case Step::SizeEcho:
                f = DrawHeader(rng, step, Le(s.sizeWord, 2));
                break;
            case Step::StampEcho:
                f = DrawHeader(rng, step, Le(s.imageStamp, 4));
                break;
            case Step::CountEcho:
                f = DrawHeader(rng, step, Le(s.Blocks(), 2));
                break;
            case Step::ClearPhase:
                f = DrawClear(rng, s);
                break;
            case Step::BlockAck:
                f = DrawBlockAck(rng, s);
                break;
        }
        if (f.kind == FaultKind::Disappear) {
            if (disappears) {
                continue;
            }
            disappears = true;
        }
        s.faults.push_back(f);
    }
    return s;
}

// ------------------------------------------------------------------ the rules' verdict
struct Expectation {
    bool ok = false;
    bool deviceSaves = false;  // download: the device completes (and saves) the payload
    long ms = 0;               // what the waits may take, slack not included
    std::string failsAt;       // where the rules make it fail
};

class Model {
  public:
    explicit Model(const Scenario& s) : m_s(s) {
        for (const sim::Fault& f : s.faults) {
            m_book.Add(f);
        }
    }

    Expectation Judge() { return m_s.op == Op::Download ? Download() : Version(); }

  private:
    // The fault the device gives this occurrence of the step, as it hands them out.
    const PlannedFault* Take(Step step, long block = -1) {
        const std::optional<std::size_t> i = m_book.Take(step, block);
        return i ? &m_s.faults[*i] : nullptr;
    }

    // One reply waited for with T ms for k bytes. True when the right one came in time.
    bool Single(Step step, int t, int k, const char* name) {
        const PlannedFault* f = m_gone ? nullptr : Take(step);
        Seen seen = m_gone ? Seen::Timeout : f != nullptr ? f->seen : Seen::Ok;
        m_e.ms += EXCHANGE_MS;
        if (seen == Seen::Ok) {
            m_e.ms += f != nullptr ? f->delayMs : 0;
            return true;
        }
        if (seen == Seen::Gone) {
            m_gone = true;
        }
        m_e.ms += WaitMax(t, k);
        m_e.failsAt = name;
        return false;
    }

    bool Header(Step step, int k, const char* name) {
        int count = 0;
        bool stalled = false;
        for (;;) {
            const PlannedFault* f = m_gone ? nullptr : Take(step);
            Seen seen = m_gone || stalled ? Seen::Timeout : f != nullptr ? f->seen : Seen::Ok;
            if (f != nullptr && f->stall) {
                stalled = true;
            }
            if (seen == Seen::Gone) {
                m_gone = true;
                seen = Seen::Timeout;
            }
            m_e.ms += EXCHANGE_MS;
            if (seen == Seen::Ok) {
                m_e.ms += f != nullptr ? f->delayMs : 0;
                return true;
            }
            m_e.ms += WaitMax(REPLY_WAIT_MS, k);
            ++count;
            const int allowed =
                seen == Seen::Timeout ? HEADER_TIMEOUTS_ALLOWED : HEADER_MISMATCHES_ALLOWED;
            if (count > allowed) {
                m_e.failsAt = name;
                return false;
            }
        }
    }

    bool Clear() {
        sim::Reply reply =
            sim::ClearPhaseReply(static_cast<std::uint32_t>(m_s.clearBytes), m_s.clearPaceMs);
        const PlannedFault* f = Take(Step::ClearPhase);
        if (f != nullptr && sim::ShapeReply(*f, &reply) == sim::Outcome::Gone) {
            m_gone = true;
        }
        m_e.ms += EXCHANGE_MS;
        for (const sim::TimedByte& b : reply) {
            if (b.pauseMs >= LONG_OVER_MIN) {
                break;  // the wait for this byte runs out
            }
            m_e.ms += b.pauseMs + 1;
            if (b.byte == ACK) {
                return true;
            }
        }
        m_e.ms += WaitMax(LONG_WAIT_MS, 1);
        m_e.failsAt = "clear phase";
        return false;
    }

    bool Blocks() {
        const std::uint32_t blocks = m_s.Blocks();
        for (std::uint32_t i = 0; i < blocks; ++i) {
            int refused = 0;
            for (;;) {
                const PlannedFault* f = m_gone ? nullptr : Take(Step::BlockAck, i);
                const Seen seen = m_gone ? Seen::Timeout : f != nullptr ? f->seen : Seen::Ok;
                m_e.ms += BLOCK_MS;
                if (seen == Seen::Ok) {
                    m_e.ms += f != nullptr ? f->delayMs : 0;
                    break;
                }
                if (seen == Seen::Wrong && ++refused <= BLOCK_REFUSALS_ALLOWED) {
                    continue;
                }
                m_gone = m_gone || seen == Seen::Gone;
                m_e.ms += seen == Seen::Wrong ? 0 : WaitMax(LONG_WAIT_MS, 1);
                m_e.failsAt = "block " + std::to_string(i);
                return false;
            }
        }
        return true;
    }

    // Discovery in this attempt (1 or 2): the beacon heard first within the window, or not.
    bool Discover(int attempt) {
        m_e.ms += OPEN_MS;
        if (m_s.foundInAttempt == 0 || attempt < m_s.foundInAttempt) {
            m_e.ms += WaitMax(REPLY_WAIT_MS, 1) + NO_DEVICE_NOTE_MS;
            m_e.failsAt = "discovery";
            return false;
        }
        m_e.ms += m_s.beaconMs + 2 * OPEN_MS;  // the answer, then the port at 115200
        return true;
    }

    Expectation Download() {
        m_e.ms = 50;
        if (!m_s.lengthRuleHolds) {
            m_e.failsAt = "length rule";
            return m_e;
        }
        m_e.ok = Discover(1) && Single(Step::SynEcho, REPLY_WAIT_MS, 3, "SYN") &&
                 Single(Step::WdbReply, REPLY_WAIT_MS, 3, "WDB") &&
                 Header(Step::SizeEcho, 2, "size word") && Header(Step::StampEcho, 4, "stamp") &&
                 Header(Step::CountEcho, 2, "block count") && Clear() &&
                 Single(Step::EndReply, REPLY_WAIT_MS, 3, "END after clear") && Blocks();
        if (!m_e.ok) {
            return m_e;
        }
        // The final END: the device keeps the payload when it sends its ACK, late or not.
        const PlannedFault* f = Take(Step::FinalAck);
        m_e.deviceSaves = f == nullptr || f->kind == FaultKind::Late || f->kind == FaultKind::Noise;
        m_e.ms += EXCHANGE_MS;
        const Seen seen = f != nullptr ? f->seen : Seen::Ok;
        m_e.ok = seen == Seen::Ok;
        m_e.ms += seen == Seen::Ok ? (f != nullptr ? f->delayMs : 0) : WaitMax(REPLY_WAIT_MS, 1);
        if (!m_e.ok) {
            m_e.failsAt = "final END";
        }
        return m_e;
    }

    Expectation Version() {
        m_e.ms = 50;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (!Discover(attempt) || !Single(Step::SynEcho, REPLY_WAIT_MS, 3, "SYN") ||
                !Single(Step::VdbReply, REPLY_WAIT_MS, 3, "VDB")) {
                continue;
            }
            const PlannedFault* f = Take(Step::StampSend);
            m_e.ms += EXCHANGE_MS;
            if (f != nullptr && f->seen != Seen::Ok) {
                m_e.ms += WaitMax(REPLY_WAIT_MS, 4);
                m_e.failsAt = "stamp";
                if (f->seen == Seen::Wrong) {
                    // The host echoes what it read; the device refuses it (its answer is the
                    // echo-ack occurrence), and whatever comes is not the ACK.
                    Take(Step::EchoAck);
                    m_e.ms += WaitMax(REPLY_WAIT_MS, 1);
                }
                continue;
            }
            m_e.ms += f != nullptr ? f->delayMs : 0;
            if (!Single(Step::EchoAck, REPLY_WAIT_MS, 1, "stamp echo ACK") ||
                !Single(Step::EndAck, REPLY_WAIT_MS, 1, "END ACK")) {
                continue;
            }
            if (!StampIsValid(m_s.deviceStamp)) {
                m_e.failsAt = "stamp not a date";
                continue;
            }
            m_e.ok = true;
            m_e.failsAt.clear();
            break;
        }
        return m_e;
    }

    const Scenario& m_s;
    sim::FaultBook m_book;
    Expectation m_e;
    bool m_gone = false;
};

long BoundMs(const Scenario& s, const Expectation& e) {
    return e.ms + SLACK_MS + static_cast<long>(s.Blocks()) * BLOCK_MS;
}

// ------------------------------------------------------------------ the image
Bytes MakeImage(const Scenario& s) {
    Rng rng(s.seed ^ 0x9E3779B97F4A7C15ull);
    Bytes image(PAYLOAD_OFFSET + s.payloadLength);
    for (std::size_t i = 10; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(rng.Int(0, 255));
    }
    image[0] = static_cast<std::uint8_t>(s.sizeWord);
    image[1] = static_cast<std::uint8_t>(s.sizeWord >> 8);
    std::memcpy(&image[2], "ZOLT", 4);
    const Bytes stamp = Le(s.imageStamp, 4);
    std::copy(stamp.begin(), stamp.end(), image.begin() + 6);
    return image;
}

bool WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool ReadFile(const std::string& path, Bytes* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    const std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// ------------------------------------------------------------------ processes
struct Programs {
    std::string cli;
    std::string sim;
};

// The simulator's arguments for this run.
std::vector<std::string> SimArgs(const Scenario& s, const std::string& dir) {
    std::vector<std::string> a = {"--save",        dir + "/saved.bin",
                                  "--stamp",       std::to_string(s.deviceStamp),
                                  "--clear-bytes", std::to_string(s.clearBytes),
                                  "--clear-pace",  std::to_string(s.clearPaceMs)};
    for (const PlannedFault& f : s.faults) {
        a.push_back("--fault");
        a.push_back(sim::FormatFault(f));
    }
    return a;
}

// A command line as a shell would take it (none of ours needs quoting).
std::string Join(const std::string& program, const std::vector<std::string>& args) {
    std::string t = program;
    for (const std::string& a : args) {
        t += " " + a;
    }
    return t;
}

std::string Summary(const Scenario& s) {
    std::ostringstream o;
    o << (s.op == Op::Download ? "download" : "version") << ", payload " << s.payloadLength
      << " bytes (" << s.Blocks() << " blocks), size word " << s.sizeWord
      << (s.lengthRuleHolds ? "" : " (too large)") << ", clear phase " << s.clearBytes << " x "
      << s.clearPaceMs << " ms, device stamp " << s.deviceStamp << ", faults:";
    if (s.faults.empty()) {
        o << " none";
    }
    for (const PlannedFault& f : s.faults) {
        o << " " << sim::FormatFault(f);
    }
    return o.str();
}

// Watches how late a short sleep of this process wakes up, to tell whether the machine held
// processes up while a run failed.
class StallWatch {
  public:
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    ~StallWatch() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // The longest hold-up that overlapped [from, to], in ms.
    long WorstMs(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> lock(m_mu);
        long worst = 0;
        for (const Stall& st : m_stalls) {
            if (st.end >= from && st.begin <= to) {
                worst = std::max(worst, st.ms);
            }
        }
        return worst;
    }

  private:
    struct Stall {
        Clock::time_point begin;
        Clock::time_point end;
        long ms;
    };
    void Run() {
        const auto tick = std::chrono::milliseconds(STALL_TICK_MS);
        while (!m_stop) {
            const auto before = Clock::now();
            std::this_thread::sleep_for(tick);
            const auto after = Clock::now();
            const long late = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(after - before - tick)
                    .count());
            if (late >= STALL_MS) {
                std::lock_guard<std::mutex> lock(m_mu);
                m_stalls.push_back({before, after, late});
            }
        }
    }
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mu;
    std::vector<Stall> m_stalls;
    std::thread m_thread;
};

struct Outcome {
    bool pass = false;
    Clock::time_point begun;
    Clock::time_point ended;
    long stallMs = 0;  // the machine's longest hold-up during the run
    int tries = 1;
    bool seenOk = false;
    Expectation expected;
    long elapsedMs = 0;
    long boundMs = 0;
    std::string problem;
    std::string dir;
    std::string simCommand;
    std::string cliCommand;
    std::string cliErr;
};

// Where the runs' folders go: a memory file system when there is one, since both programs log
// every byte and a process writing to a disk behind a busy build can be held up for longer
// than a time-out; otherwise TMPDIR or /tmp.
std::string RunsFolder() {
    if (access("/dev/shm", W_OK | X_OK) == 0) {
        return "/dev/shm";
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Both programs log every byte with its time (kept with a failing run's files).
Outcome Execute(const Scenario& s, const Programs& p, bool keep) {
    Outcome o;
    o.begun = Clock::now();
    o.expected = Model(s).Judge();
    o.boundMs = BoundMs(s, o.expected);
    try {
        o.dir = MakeTempDir(RunsFolder());
    } catch (const std::exception&) {
        o.problem = "cannot make a temporary folder";
        return o;
    }
    const std::string imagePath = o.dir + "/image.bin";
    const Bytes image = MakeImage(s);
    struct stat before {};
    if (!WriteFile(imagePath, image) || stat(imagePath.c_str(), &before) != 0) {
        o.problem = "cannot write the image";
        return o;
    }

    std::vector<std::string> simArgs = SimArgs(s, o.dir);
    simArgs.push_back("--verbose");
    o.simCommand = Join(p.sim, simArgs);
    Child sim(p.sim, simArgs, o.dir, "sim");
    if (!sim.Started()) {
        o.problem = "cannot start " + p.sim;
        return o;
    }
    const std::string port = sim.FirstLine(std::chrono::seconds(5));
    if (port.empty()) {
        o.problem = "the simulator printed no port";
        return o;
    }

    std::vector<std::string> cliArgs = {"--port", port, "--trace"};
    if (s.op == Op::Download) {
        cliArgs.insert(cliArgs.end(), {"download", imagePath});
    } else {
        cliArgs.push_back("version");
    }
    o.cliCommand = Join(p.cli, cliArgs);
    const auto start = Clock::now();
    Child cli(p.cli, cliArgs, o.dir, "cli");
    const std::optional<int> cliStatus =
        cli.WaitStatus(std::chrono::milliseconds(o.boundMs + KILL_AFTER_BOUND_MS));
    const bool ended = cliStatus.has_value();
    o.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (!ended) {
        cli.Stop(SIGKILL, STOP_WITHIN);
    }
    const std::optional<int> simStatus = sim.Stop(SIGTERM, STOP_WITHIN);

    // The verdict.
    o.cliErr = cli.Err();
    const std::string last = LastLine(cli.Out());
    const int code = ended && WIFEXITED(*cliStatus) ? WEXITSTATUS(*cliStatus) : -1;
    o.seenOk = code == 0;
    std::string successLine = "Success Download!";
    std::string failureLine = "Fail Download!";
    if (s.op == Op::Version) {
        successLine = StampIsValid(s.deviceStamp) ? FormatStamp(s.deviceStamp) : "(none)";
        failureLine = "----/--/--";
    }
    std::ostringstream problem;
    struct stat after {};
    Bytes imageNow;
    Bytes saved;
    const bool savedExists = ReadFile(o.dir + "/saved.bin", &saved);
    const Bytes whole(image.begin() + PAYLOAD_OFFSET,
                      image.begin() + PAYLOAD_OFFSET + s.Blocks() * BLOCK_SIZE);
    if (!cli.Started()) {
        problem << "cannot start " << p.cli;
    } else if (!ended) {
        problem << "still running after " << o.elapsedMs << " ms (bound " << o.boundMs
                << " ms): killed";
    } else if (code != 0 && code != 1) {
        problem << "dbloader-cli ended with " << Child::Describe(*cliStatus);
    } else if (last != (code == 0 ? successLine : failureLine)) {
        problem << "exit code " << code << " but last line \"" << last << "\"";
    } else if (o.seenOk != o.expected.ok) {
        problem << "expected " << (o.expected.ok ? "success" : "failure at " + o.expected.failsAt)
                << ", saw " << (o.seenOk ? "success" : "failure");
    } else if (o.elapsedMs > o.boundMs) {
        problem << "took " << o.elapsedMs << " ms, bound " << o.boundMs << " ms";
    } else if (stat(imagePath.c_str(), &after) != 0 || !ReadFile(imagePath, &imageNow) ||
               imageNow != image || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
               after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        problem << "the image file changed";
    } else if (s.op == Op::Download && (o.seenOk || o.expected.deviceSaves) &&
               (!savedExists || saved != whole)) {
        problem << "the device saved " << (savedExists ? std::to_string(saved.size()) : "no")
                << " bytes, the payload's whole blocks are " << whole.size() << " bytes"
                << (savedExists && saved.size() == whole.size() ? " (contents differ)" : "");
    } else if (s.op == Op::Download && !o.expected.deviceSaves && savedExists) {
        problem << "the device completed a download that failed before its end";
    } else if (!WIFEXITED(*simStatus) || WEXITSTATUS(*simStatus) != 0) {
        problem << "dbloader-sim ended with " << Child::Describe(*simStatus);
    }
    o.problem = problem.str();
    o.pass = o.problem.empty();
    o.ended = Clock::now();
    if (o.pass && !keep) {
        std::error_code ec;
        fs::remove_all(o.dir, ec);
    }
    return o;
}

void Report(const Scenario& s, const Outcome& o, bool verbose) {
    std::ostringstream t;
    if (!o.pass) {
        t << "FAIL seed " << s.seed << ": " << o.problem << " (" << o.elapsedMs << " ms)\n";
        if (o.tries > 1 || o.stallMs > 0) {
            t << "  tries: " << o.tries << "; the machine held processes up for " << o.stallMs
              << " ms during the last\n";
        }
        t << "  replay: bench_soak --seed " << s.seed << "\n";
    } else {
        t << "pass seed " << s.seed << ": " << (o.seenOk ? "success" : "failure") << " in "
          << o.elapsedMs << " ms (bound " << o.boundMs << " ms)\n";
    }
    if (!o.pass || verbose) {
        t << "  run: " << Summary(s) << "\n";
        t << "  rules: " << (o.expected.ok ? "success" : "failure at " + o.expected.failsAt)
          << (o.expected.deviceSaves ? ", device saves" : "") << ", waits " << o.expected.ms
          << " ms\n";
        if (!o.simCommand.empty()) {
            t << "  sim: " << o.simCommand << "\n  cli: " << o.cliCommand << "\n";
        }
        if (!o.cliErr.empty()) {
            std::string err = o.cliErr;
            if (err.size() > 2000) {
                err = "..." + err.substr(err.size() - 2000);
            }
            t << "  cli stderr: " << err << (err.back() == '\n' ? "" : "\n");
        }
        if (!o.pass || fs::exists(o.dir)) {
            t << "  files: " << o.dir << "\n";
        }
    }
    std::fputs(t.str().c_str(), stdout);
    std::fflush(stdout);
}

// ------------------------------------------------------------------ the figures
struct Tally {
    int runs = 0;
    int passed = 0;
    int expectedOk = 0;
    int seenOk = 0;
    int expectedFail = 0;
    int seenFail = 0;
};

struct Figures {
    std::map<std::string, Tally> byOp;
    std::map<std::string, Tally> byKind;
    std::map<std::string, Tally> byStep;
    std::vector<std::uint64_t> failedSeeds;
    std::vector<std::uint64_t> triedAgain;  // failed, then passed on a later try
    long worstSlackMs = LONG_MAX;           // least room left under a bound
    std::uint64_t worstSeed = 0;
    long mostBeyondMs = LONG_MIN;  // longest time a run took beyond its waits
    std::uint64_t mostBeyondSeed = 0;

    void Add(const Scenario& s, const Outcome& o) {
        auto add = [&](Tally& t) {
            ++t.runs;
            t.passed += o.pass ? 1 : 0;
            (o.expected.ok ? t.expectedOk : t.expectedFail) += 1;
            (o.seenOk ? t.seenOk : t.seenFail) += 1;
        };
        add(byOp[s.op == Op::Download ? "download" : "version"]);
        std::vector<std::string> kinds;
        std::vector<std::string> steps;
        for (const PlannedFault& f : s.faults) {
            kinds.push_back(sim::KindName(f.kind));
            steps.push_back(sim::StepName(f.step));
        }
        if (s.faults.empty()) {
            kinds.push_back("(no fault)");
        }
        for (auto* names : {&kinds, &steps}) {
            std::sort(names->begin(), names->end());
            names->erase(std::unique(names->begin(), names->end()), names->end());
        }
        for (const std::string& k : kinds) {
            add(byKind[k]);
        }
        for (const std::string& st : steps) {
            add(byStep[st]);
        }
        if (!o.pass) {
            failedSeeds.push_back(s.seed);
        }
        if (o.tries > 1 && o.pass) {
            triedAgain.push_back(s.seed);
        }
        if (o.boundMs - o.elapsedMs < worstSlackMs) {
            worstSlackMs = o.boundMs - o.elapsedMs;
            worstSeed = s.seed;
        }
        if (o.elapsedMs - o.expected.ms > mostBeyondMs) {
            mostBeyondMs = o.elapsedMs - o.expected.ms;
            mostBeyondSeed = s.seed;
        }
    }
};

void PrintTable(const char* title, const std::map<std::string, Tally>& table) {
    std::printf("%-14s %6s %8s %8s %8s %8s\n", title, "runs", "ok exp", "ok seen", "fail exp",
                "fail seen");
    for (const auto& [name, t] : table) {
        std::printf("  %-12s %6d %8d %8d %8d %8d\n", name.c_str(), t.runs, t.expectedOk, t.seenOk,
                    t.expectedFail, t.seenFail);
    }
}

std::string ExeDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

int Usage() {
    std::fputs(
        "usage: bench_soak [--jobs J] [--base-seed B] [--bin DIR] [--show] [--keep] [--plan] N\n"
        "       bench_soak [--bin DIR] [--plan] --seed S\n"
        "Runs N downloads and version queries of dbloader-cli against dbloader-sim (from DIR,\n"
        "by default the folder of this program) with random faults; the run of seed B + i is\n"
        "the i-th. A failing run prints its seed; --seed S replays it and shows its files.\n"
        "  --jobs J   runs at a time (default 2)\n"
        "  --show     one line per run\n"
        "  --plan     only print each run and the outcome the rules give it\n"
        "  --keep     keep every run's folder (failing runs' folders are always kept)\n",
        stderr);
    return 2;
}

bool ParseNumber(const char* text, std::uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t base = 1;
    std::uint64_t runs = 0;
    std::uint64_t jobs = 2;
    std::uint64_t single = 0;
    bool replay = false;
    bool show = false;
    bool plan = false;
    bool keep = false;
    bool haveRuns = false;
    std::string bin = ExeDir();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--base-seed" && hasValue && ParseNumber(argv[++i], &base)) {
        } else if (a == "--seed" && hasValue && ParseNumber(argv[++i], &single)) {
            replay = true;
        } else if (a == "--jobs" && hasValue && ParseNumber(argv[++i], &jobs) && jobs >= 1) {
        } else if (a == "--bin" && hasValue) {
            bin = argv[++i];
        } else if (a == "--plan") {
            plan = true;
        } else if (a == "--show") {
            show = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (!haveRuns && ParseNumber(argv[i], &runs) && runs >= 1) {
            haveRuns = true;
        } else {
            return Usage();
        }
    }
    if (replay == haveRuns) {
        return Usage();
    }
    if (plan) {
        for (std::uint64_t i = 0; i < (replay ? 1 : runs); ++i) {
            const Scenario s = Draw(replay ? single : base + i);
            const Expectation e = Model(s).Judge();
            std::printf("seed %llu: %s -> %s\n", static_cast<unsigned long long>(s.seed),
                        Summary(s).c_str(), e.ok ? "success" : ("failure at " + e.failsAt).c_str());
        }
        return 0;
    }
    // Where allowed, the runs (and the programs they start) get ahead of the builds around
    // them: a device or a host stalled for 100 ms by the scheduler misses a window for real.
    setpriority(PRIO_PROCESS, 0, RUN_NICENESS);
    Child::KillChildrenOnInterrupt();
    const Programs programs{bin + "/dbloader-cli", bin + "/dbloader-sim"};
    for (const std::string& p : {programs.cli, programs.sim}) {
        if (access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "bench_soak: %s: not found (--bin DIR)\n", p.c_str());
            return 2;
        }
    }

    if (replay) {
        const Scenario s = Draw(single);
        const Outcome o = Execute(s, programs, true);
        Report(s, o, true);
        return o.pass ? 0 : 1;
    }

    const auto start = Clock::now();
    std::atomic<std::uint64_t> next{0};
    std::mutex mu;
    Figures figures;
    StallWatch watch;
    watch.Start();
    auto worker = [&] {
        for (;;) {
            const std::uint64_t i = next++;
            if (i >= runs) {
                return;
            }
            const Scenario s = Draw(base + i);
            Outcome o;
            std::string first;
            for (int tries = 1; tries <= MOST_TRIES; ++tries) {
                if (!o.dir.empty()) {
                    std::error_code ec;
                    fs::remove_all(o.dir, ec);
                }
                o = Execute(s, programs, keep);
                o.tries = tries;
                o.stallMs = watch.WorstMs(o.begun, o.ended);
                if (o.pass) {
                    break;
                }
                if (first.empty()) {
                    first = o.problem + " (" + std::to_string(o.elapsedMs) +
                            " ms; this process held up for " + std::to_string(o.stallMs) +
                            " ms meanwhile)";
                }
            }
            std::lock_guard<std::mutex> lock(mu);
            figures.Add(s, o);
            if (o.pass && o.tries > 1) {
                std::printf("seed %llu passed on try %d; first try: %s\n",
                            static_cast<unsigned long long>(s.seed), o.tries, first.c_str());
            }
            if (!o.pass || show) {
                Report(s, o, false);
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::uint64_t j = 0; j < std::min(jobs, runs); ++j) {
        threads.emplace_back(worker);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("\nsoak: %llu runs, seeds %llu to %llu, %llu at a time, %.1f s\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + runs - 1),
                static_cast<unsigned long long>(std::min(jobs, runs)), seconds);
    PrintTable("conversation", figures.byOp);
    PrintTable("fault kind", figures.byKind);
    PrintTable("fault step", figures.byStep);
    std::printf(
        "time beyond the rules' waits: at most %ld ms (seed %llu); least room under a "
        "bound %ld ms (seed %llu)\n",
        figures.mostBeyondMs, static_cast<unsigned long long>(figures.mostBeyondSeed),
        figures.worstSlackMs, static_cast<unsigned long long>(figures.worstSeed));
    if (!figures.triedAgain.empty()) {
        std::sort(figures.triedAgain.begin(), figures.triedAgain.end());
        std::printf("passed only on a later try:");
        for (std::uint64_t seed : figures.triedAgain) {
            std::printf(" %llu", static_cast<unsigned long long>(seed));
        }
        std::printf("\n");
    }
    if (figures.failedSeeds.empty()) {
        std::printf("all %llu runs passed\n", static_cast<unsigned long long>(runs));
        return 0;
    }
    std::sort(figures.failedSeeds.begin(), figures.failedSeeds.end());
    std::printf("%zu of %llu runs FAILED, seeds:", figures.failedSeeds.size(),
                static_cast<unsigned long long>(runs));
    for (std::uint64_t seed : figures.failedSeeds) {
        std::printf(" %llu", static_cast<unsigned long long>(seed));
    }
    std::printf("\n");
    return 1;
}
