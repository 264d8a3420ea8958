// The pace of the device's line, both ways: when bytes read from the host have come through
// the line, and when the bytes the device sends are due. With a byte time of zero the line is
// as fast as the pty. Reads no clock: the caller says what time it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "sim/fault_book.h"

namespace sim {

class Pacing {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit Pacing(std::chrono::nanoseconds byteTime = {}) : m_byteTime(byteTime) {}

    // ---- host to device
    // When a byte read at `now` has come through the line.
    TimePoint Arrive(TimePoint now);
    // When `n` more bytes, right behind the last one, have come through.
    TimePoint ArriveMore(std::size_t n);

    // ---- device to host
    // Queues a reply: each byte after its pause, no sooner than `trigger` and the bytes before.
    void Queue(const Reply& reply, TimePoint trigger, bool beacon);
    // Drops what is not sent yet (only the beacons, or all).
    void Drop(bool beaconsOnly);
    // Copies the bytes due at `now` (at most `cap`) into `buf`; Sent(n) once n went out.
    std::size_t Due(TimePoint now, std::uint8_t* buf, std::size_t cap) const;
    void Sent(std::size_t n);
    // Takes the bytes due at `now` out of the queue, each with the moment it was due (for an
    // adapter that holds them on their way to the host).
    std::vector<std::pair<std::uint8_t, TimePoint>> TakeDue(TimePoint now);
    bool Empty() const { return m_out.empty(); }
    TimePoint NextDue() const { return m_out.front().due; }
    // When the last queued byte is through (a past time when nothing is queued).
    TimePoint Free() const { return m_outputFree; }

  private:
    struct Pending {
        std::uint8_t byte;
        TimePoint due;
        bool beacon;
    };
    std::chrono::nanoseconds m_byteTime;
    TimePoint m_inputFree;
    TimePoint m_outputFree;
    std::deque<Pending> m_out;
};

}  // namespace sim
