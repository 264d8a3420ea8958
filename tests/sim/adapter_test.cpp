// The simulator's adapter parts on their own: the chip's latency timer on the way to the host,
// the adapter's line from the host, and the --adapter words.
#include "sim/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/device_sim.h"

namespace {

using namespace std::chrono_literals;
using sim::AdapterTime;
using Bytes = std::vector<std::uint8_t>;

// Value-initialized, it is the zero of every At() time and the start given to each timer here, so
// a 16 ms timer runs out at At(16ms), At(32ms) and onward.
const AdapterTime T0{};  // a run-out of the timer

AdapterTime At(std::chrono::microseconds us) {
    return T0 + us;
}

// Arrivals are fed in order; before each look, every arrival at or before its time has been given
// to the timer, and what Release hands over then must match.
struct TimerCase {
    const char* what;
    std::vector<std::pair<std::uint8_t, AdapterTime>> arrivals;
    // (when the host looks, what it has got by then)
    std::vector<std::pair<AdapterTime, Bytes>> looks;
};

// A 16 ms timer that runs out at 16, 32, 48 ... ms until something is handed over; then its
// grid starts again there.
TEST(LatencyTimer, HandsBytesOverWhenTheTimerRunsOutOrSixtyTwoHaveGathered) {
    // Bytes 0 to 61, 87 µs apart from 3 ms: the last comes at 3 ms + 61 × 87 µs = 8.307 ms, long
    // before the 16 ms run-out, so only the count of 62 can hand them over.
    std::vector<std::pair<std::uint8_t, AdapterTime>> sixtyTwo;
    Bytes sixtyTwoBytes;
    for (int i = 0; i < 62; ++i) {
        sixtyTwo.push_back({static_cast<std::uint8_t>(i), At(3ms + i * 87us)});
        sixtyTwoBytes.push_back(static_cast<std::uint8_t>(i));
    }
    const TimerCase cases[] = {
        {"a byte waits for the next run-out",
         {{0x06, At(3ms)}},
         {{At(15900us), {}}, {At(16ms), {0x06}}}},
        {"bytes within one period go together",
         {{0x53, At(1ms)}, {0x59, At(9ms)}, {0x4E, At(15ms)}},
         {{At(15ms), {}}, {At(16ms), {0x53, 0x59, 0x4E}}}},
        {"a quiet line keeps the grid: a byte after three periods goes at the fourth",
         {{0x06, At(50ms)}},
         {{At(63ms), {}}, {At(64ms), {0x06}}}},
        {"a byte after a run-out that handed one over waits for the next",
         {{0x01, At(3ms)}, {0x02, At(17ms)}},
         {{At(16ms), {0x01}}, {At(31ms), {}}, {At(32ms), {0x02}}}},
        {"62 bytes go at once, and the grid starts again there", sixtyTwo, {}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::LatencyTimer timer(16ms, T0);
        std::size_t next = 0;
        for (const auto& [when, expected] : c.looks) {
            // The <= counts a byte that arrives at the very time of a look as already there.
            while (next < c.arrivals.size() && c.arrivals[next].second <= when) {
                timer.Arrive(c.arrivals[next].first, c.arrivals[next].second);
                ++next;
            }
            EXPECT_EQ(timer.Release(when), expected);
        }
        // Arrivals after the last look are still fed; the sixty-two case has no looks, so its
        // hand-over is checked on its own below.
        for (; next < c.arrivals.size(); ++next) {
            timer.Arrive(c.arrivals[next].first, c.arrivals[next].second);
        }
    }

    // The 62nd byte hands them over at once; the next byte waits a whole period from there.
    sim::LatencyTimer timer(16ms, T0);
    for (const auto& [byte, at] : sixtyTwo) {
        timer.Arrive(byte, at);
    }
    const AdapterTime last = sixtyTwo.back().second;
    // Once 62 have gathered, no run-out is pending, yet Release at the 62nd byte's own time gives
    // all of them.
    EXPECT_FALSE(timer.NextRelease().has_value());
    EXPECT_EQ(timer.Release(last), sixtyTwoBytes);
    // The grid restarts at 8.307 ms, so this byte at 9.307 ms goes at 24.307 ms, not at the old
    // grid's 16 ms.
    timer.Arrive(0x06, last + 1ms);
    ASSERT_TRUE(timer.NextRelease().has_value());
    EXPECT_EQ(*timer.NextRelease(), last + 16ms);
}

TEST(LatencyTimer, APurgeOfTheHostsInputEmptiesIt) {
    sim::LatencyTimer timer(16ms, T0);
    timer.Arrive(0xFD, At(2ms));
    // Clear drops both the waiting byte and its pending run-out, so even a look well past 16 ms
    // gets nothing.
    timer.Clear();
    EXPECT_FALSE(timer.NextRelease().has_value());
    EXPECT_EQ(timer.Release(At(40ms)), Bytes{});
}

// At 4800 baud a byte takes 2.083 ms on the adapter's line; three of them 6.25 ms.
TEST(HostWire, BytesAreThroughOneAfterAnotherAtTheHostsRate) {
    sim::HostWire wire;
    const Bytes answer = {0xFE, 0xFE, 0xFE};
    wire.Write(answer.data(), answer.size(), 4800, T0);
    // 6 249 999 ns is three times 2 083 333 ns, which is ten bits at 4800 baud cut to whole
    // nanoseconds, one byte after another from T0.
    EXPECT_EQ(wire.LastThrough(), At(6249us) + 999ns);
    EXPECT_TRUE(wire.Through(At(2ms)).empty());
    // By 4.2 ms two bytes are through (at about 4.167 ms), and the third is still on the line.
    const std::vector<sim::HostWire::Byte> first = wire.Through(At(4200us));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].baud, 4800u);
    // More bytes queue behind those still in flight.
    const Bytes syn = {'S', 'Y', 'N'};
    // Written at 5 ms while the third 0xFE is on the line until 6.25 ms, so SYN starts only after
    // it.
    wire.Write(syn.data(), syn.size(), 115200, At(5ms));
    const std::vector<sim::HostWire::Byte> rest = wire.Through(At(10ms));
    // Through gives each byte once: the remaining 0xFE and the three SYN bytes.
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0].value, 0xFE);
    EXPECT_EQ(rest[1].value, 'S');
    EXPECT_GT(rest[1].through, At(6250us));
    EXPECT_TRUE(wire.Empty());
}

struct CutCase {
    const char* what;
    bool garble;  // else lose
    AdapterTime at;
    Bytes through;  // what reaches the device
};

TEST(HostWire, BytesStillInFlightAreLostOrGarbled) {
    // At 5 ms two bytes are through and the third is in flight; at 1 ms none is through; at 7 ms
    // all three are.
    const CutCase cases[] = {
        {"closed before the last byte", false, At(5ms), {0xFE, 0xFE}},
        {"closed before any", false, At(1ms), {}},
        {"closed after all", false, At(7ms), {0xFE, 0xFE, 0xFE}},
        {"rate changed before the last byte", true, At(5ms), {0xFE, 0xFE, 0x00}},
        {"rate changed before any", true, At(1ms), {0x00, 0x00, 0x00}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::HostWire wire;
        const Bytes answer = {0xFE, 0xFE, 0xFE};
        wire.Write(answer.data(), answer.size(), 4800, T0);
        // Both calls return how many bytes they cut, and that count is checked against what
        // reaches the device.
        const std::size_t cut = c.garble ? wire.Garble(c.at) : wire.Lose(c.at);
        Bytes got;
        for (const sim::HostWire::Byte& b : wire.Through(At(100ms))) {
            got.push_back(b.value);
        }
        EXPECT_EQ(got, c.through);
        // The answer holds no 0x00, so each zero is a garbled byte; lost bytes are the ones
        // missing from the three.
        EXPECT_EQ(
            cut, c.garble ? std::size_t(std::count(got.begin(), got.end(), 0x00)) : 3 - got.size());
    }
}

// Kinds without a timer still carry 16 ms; a timer takes 1 to 255 ms, and each refusal names the
// text in its error.
TEST(AdapterLanguage, ModelsAndTheirMistakes) {
    const struct {
        const char* text;
        bool ok;
        sim::AdapterKind kind;
        int timerMs;
    } cases[] = {
        {"pty", true, sim::AdapterKind::Pty, 16},
        {"timer:16", true, sim::AdapterKind::Timer, 16},
        {"timer:1", true, sim::AdapterKind::Timer, 1},
        {"timer:255", true, sim::AdapterKind::Timer, 255},
        {"no-drain", true, sim::AdapterKind::NoDrain, 16},
        {"garble-on-rate-change", true, sim::AdapterKind::GarbleOnRateChange, 16},
        {"timer:0", false, sim::AdapterKind::Pty, 0},
        {"timer:256", false, sim::AdapterKind::Pty, 0},
        {"timer:", false, sim::AdapterKind::Pty, 0},
        {"timer", false, sim::AdapterKind::Pty, 0},
        {"usb", false, sim::AdapterKind::Pty, 0},
        {"", false, sim::AdapterKind::Pty, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sim::AdapterModel model;
        std::string error;
        EXPECT_EQ(sim::ParseAdapter(c.text, &model, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(model.kind, c.kind);
            EXPECT_EQ(model.timerMs, c.timerMs);
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
}

}  // namespace
