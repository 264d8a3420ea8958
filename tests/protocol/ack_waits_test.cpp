// The waits for the blocks' ACKs on their own: the median the recorder keeps in fixed memory, and
// when the hint speaks and what it says.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/ack_waits.h"
#include "serial/latency.h"

namespace {

using namespace std::chrono_literals;

TEST(AckWaitRecorder, MedianToATenthOfAMillisecond) {
    const struct {
        const char* what;
        std::vector<std::chrono::microseconds> waits;
        double medianMs;
    } cases[] = {
        {"none", {}, 0},
        {"one", {15'940us}, 15.95},
        {"odd count: the middle one", {100us, 16'020us, 11'300us, 16'040us, 15'990us}, 15.95},
        {"even count: the lower middle one", {1ms, 2ms, 3ms, 4ms}, 2.05},
        {"a wait past the time-out counts as the longest", {5s, 5s, 1ms}, 1199.95},
        {"nothing below zero", {-1us, 0us, 20us}, 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AckWaitRecorder recorder;
        for (const auto wait : c.waits) {
            recorder.Add(wait);
        }
        EXPECT_EQ(recorder.Count(), c.waits.size());
        EXPECT_NEAR(recorder.MedianMs(), c.medianMs, 1e-9);
    }
}

AckWaits Waits(std::uint32_t count, double medianMs, double loopS,
               serial_platform::LowLatency answer = serial_platform::LowLatency::NotTaken) {
    AckWaits waits;
    waits.count = count;
    waits.medianMs = medianMs;
    waits.blockLoopS = loopS;
    waits.lowLatency = answer;
    return waits;
}

// The line explains 11.28 ms at 115200 baud (the block, its checksum and the ACK); the hint
// speaks from ACK_WAIT_HINT_EXCESS_MS beyond it, and only over enough blocks.
TEST(AckWaitHint, SpeaksOnlyWhenTheWaitsGoBeyondTheLine) {
    EXPECT_NEAR(LINE_ACK_WAIT_MS, 11.28, 0.01);
    const struct {
        const char* what;
        AckWaits waits;
        bool speaks;
    } cases[] = {
        {"a pty", Waits(8192, 0.15, 3.0), false},
        {"a prompt device on a line", Waits(8192, 11.45, 94.0), false},
        {"an adapter at 1 ms", Waits(8192, 12.05, 98.7), false},
        {"just below the threshold",
         Waits(8192, LINE_ACK_WAIT_MS + ACK_WAIT_HINT_EXCESS_MS - 0.05, 118.0), false},
        {"at the threshold", Waits(8192, LINE_ACK_WAIT_MS + ACK_WAIT_HINT_EXCESS_MS, 118.5), true},
        {"an adapter at its default 16 ms", Waits(8192, 15.95, 131.0), true},
        {"too few blocks to tell", Waits(ACK_WAIT_HINT_MIN_BLOCKS - 1, 40.0, 1.0), false},
        {"just enough blocks", Waits(ACK_WAIT_HINT_MIN_BLOCKS, 40.0, 1.0), true},
        {"no block at all", Waits(0, 0, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!AckWaitHint(c.waits, "ttyUSB0").empty(), c.speaks) << c.what;
    }
}

// The measured wait, what it cost against the download without it, and this system's remedy.
TEST(AckWaitHint, NamesTheWaitItsCostAndTheRemedy) {
    const std::string hint = AckWaitHint(Waits(8192, 15.94, 131.2), "ttyUSB0");
    // 8192 blocks x (15.94 - 11.28) ms = 38.1 s of the 131.2 s.
    EXPECT_EQ(hint.rfind("the device acknowledged each block 15.9 ms after it was written "
                         "(median of 8192 blocks), 4.7 ms more than the line takes: the blocks "
                         "took 131.2 s, and would take 93.1 s without that wait. ",
                         0),
              0u)
        << hint;
    EXPECT_NE(hint.find(LatencyRemedy("ttyUSB0", serial_platform::LowLatency::NotTaken)),
              std::string::npos)
        << hint;
}

// On Linux: a port that did not take low latency is given the command that sets the adapter's
// timer, its name filled in; one that did has no timer left to lower, and is given none.
TEST(LatencyRemedy, FollowsWhatThePortSaidToLowLatency) {
    using serial_platform::LowLatency;
    const std::string refused = LatencyRemedy("ttyUSB0", LowLatency::NotTaken);
    EXPECT_NE(refused.find("did not take low latency"), std::string::npos) << refused;
    EXPECT_NE(refused.find("dbloader-cli adapter ttyUSB0 --latency 1"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("udev rule"), std::string::npos) << refused;
    EXPECT_NE(LatencyRemedy("/dev/ttyUSB3", LowLatency::NotTaken).find("adapter ttyUSB3 "),
              std::string::npos);
    for (const LowLatency taken : {LowLatency::Taken, LowLatency::AlreadyOn}) {
        const std::string on = LatencyRemedy("ttyUSB0", taken);
        EXPECT_NE(on.find("low latency already"), std::string::npos) << on;
        EXPECT_EQ(on.find("--latency"), std::string::npos) << on;
    }
}

}  // namespace
