#include "tests/soak/draw.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/soak/rules.h"

namespace soak {
namespace {

// Random numbers from a seed, the same on any machine (mt19937_64 is the same everywhere).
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
    if (r < 35) {
        f.kind = FaultKind::Reply;
        f.bytes = {rng.Pick(ODD_BYTES)};
        f.times = rng.Chance(10) ? EVERY : NearLimit(rng, BLOCK_REFUSALS_ALLOWED, 6);
        f.block = rng.Chance(70) ? at : -1;
        f.seen = Seen::Wrong;
        return f;
    }
    if (r < 45) {
        // Noise just ahead of the ACK, within the host's look-ahead: the block is taken, once.
        f.kind = FaultKind::Noise;
        f.bytes = {OddByteBut(rng, NAK)};
        if (rng.Chance(30)) {
            f.bytes.push_back(OddByteBut(rng, NAK));
        }
        f.times = static_cast<int>(rng.Int(1, 3));
        f.block = rng.Chance(70) ? at : -1;
        InTime(&f, FaultKind::Noise, rng.Int(0, STRAY_UNDER_MAX));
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

}  // namespace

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

}  // namespace soak
