/*
 * Records ACK waits in a fixed histogram of 0.1 ms steps, gives their median, and builds the line
 * that blames reply latency. It names the latency only when enough blocks were timed and their
 * median exceeds the line's own time by the threshold.
 */
#include "protocol/ack_waits.h"

#include <cstdio>

#include "protocol/wire.h"
#include "serial/latency.h"

namespace {

constexpr long long STEP_US = 100;
constexpr double STEP_MS = STEP_US / 1000.0;
// The block time-out, plus the read request that may run on past it.
constexpr std::size_t STEPS = (wire::BLOCK_ACK_TIMEOUT_MS + 200) * 1000 / STEP_US;

// "15.9": one decimal.
std::string Tenths(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

void AckWaitRecorder::Add(std::chrono::steady_clock::duration wait) {
    // The histogram is allocated on the first Add; MedianMs returns before reading it when nothing
    // was added.
    if (m_steps.empty()) {
        m_steps.assign(STEPS, 0);
    }
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    // A negative or zero wait lands in step 0, and a wait past the range lands in the last step:
    // 15 900 µs gives step 159.
    const std::size_t step = us <= 0 ? 0 : static_cast<std::size_t>(us / STEP_US);
    ++m_steps[step < STEPS ? step : STEPS - 1];
    ++m_count;
}

double AckWaitRecorder::MedianMs() const {
    if (m_count == 0) {
        return 0;
    }
    // The lower median: the ((count + 1) / 2)-th smallest wait.
    const std::uint32_t rank = (m_count + 1) / 2;
    std::uint32_t seen = 0;
    for (std::size_t step = 0; step < m_steps.size(); ++step) {
        seen += m_steps[step];
        // For example, 5 waits give rank 3: the first step whose running count reaches 3; step 159
        // reports 15.95 ms.
        if (seen >= rank) {
            return (static_cast<double>(step) + 0.5) * STEP_MS;
        }
    }
    return static_cast<double>(STEPS) * STEP_MS;
}

std::string AckWaitHint(const AckWaits& waits, const std::string& portName) {
    const double excessMs = waits.medianMs - LINE_ACK_WAIT_MS;
    if (waits.count < ACK_WAIT_HINT_MIN_BLOCKS || excessMs < ACK_WAIT_HINT_EXCESS_MS) {
        return {};
    }
    // With 1000 blocks at a 16 ms median, the excess is about 4.72 ms and the cost about 4.72 s;
    // withoutS is clamped at 0.
    const double costS = waits.count * excessMs / 1000.0;
    const double withoutS = waits.blockLoopS > costS ? waits.blockLoopS - costS : 0;
    return "the device acknowledged each block " + Tenths(waits.medianMs) +
           " ms after it was written (median of " + std::to_string(waits.count) + " blocks), " +
           Tenths(excessMs) + " ms more than the line takes: the blocks took " +
           Tenths(waits.blockLoopS) + " s, and would take " + Tenths(withoutS) +
           " s without that wait. " + LatencyRemedy(portName, waits.lowLatency);
}
