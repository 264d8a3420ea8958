// The waits for the blocks' ACKs: kept while a download runs, summed up in its result, and the
// hint a caller prints when they show that something holds the device's replies back (a USB
// serial adapter's latency timer, typically).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/conversation.h"

// What the line explains of a block's wait at 115200 baud. The wait starts when the host has
// handed the block's last byte to the driver; on a line the block and its checksum take 129 byte
// times to go out from there, and the ACK one more: 130 bytes of 10 bits, 11.28 ms, the least a
// prompt device on a real line can take. (A pty carries them at once, so there a prompt device
// takes far less.)
inline constexpr double LINE_ACK_WAIT_MS = 130 * 10 * 1000.0 / 115200;

// The median wait beyond LINE_ACK_WAIT_MS from which a download names the latency. The common
// adapter chip hands bytes to the host when its latency timer runs out, and the timer runs again
// after each hand-over; a stop-and-wait loop then settles on one timer period per block, 16 ms at
// its default: 4.7 ms beyond the line's 11.28. A prompt device on a line, or on an adapter at
// 1 ms, stays within a millisecond or two.
inline constexpr double ACK_WAIT_HINT_EXCESS_MS = 3.0;
// Fewer timed blocks than this say too little about a port to name it.
inline constexpr std::uint32_t ACK_WAIT_HINT_MIN_BLOCKS = 16;

// The waits of one download, in fixed memory whatever the image's size: a histogram of 0.1 ms
// steps up to the block time-out and beyond (a wait that ran past it), the rest in its last step.
class AckWaitRecorder {
  public:
    void Add(std::chrono::steady_clock::duration wait);
    std::uint32_t Count() const { return m_count; }
    // The median, to the middle of its 0.1 ms step; 0 when nothing was added.
    double MedianMs() const;

  private:
    std::vector<std::uint32_t> m_steps;
    std::uint32_t m_count = 0;
};

// One line for a person when the download's waits exceed what the line explains by
// ACK_WAIT_HINT_EXCESS_MS or more: the measured wait, what it cost, and how to lower the reply
// latency of the port on this system. Empty when the device answered promptly, or when too few
// blocks were timed to tell.
std::string AckWaitHint(const AckWaits& waits, const std::string& portName);
