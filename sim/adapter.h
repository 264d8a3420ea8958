// The USB serial adapter between the host and the device, as dbloader-sim plays it (--adapter):
// the two pure parts that a model other than a bare pty needs. No descriptor, no clock: the
// caller says what time it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sim {

using AdapterTime = std::chrono::steady_clock::time_point;

// Device to host through a chip with a latency timer: received bytes are handed to the host when
// PACKET of them have gathered or when the timer runs out. The timer runs its period again each
// time the chip hands something to the host, with or without data, so while the line is quiet
// it runs out on a fixed grid of periods from the last hand-over.
class LatencyTimer {
  public:
    static constexpr std::size_t PACKET = 62;

    // `origin`: a moment the timer ran out (when the adapter came up).
    LatencyTimer(std::chrono::nanoseconds period, AdapterTime origin)
        : m_period(period), m_base(origin) {}

    // A byte from the device reached the chip at `at` (never before the byte before it).
    void Arrive(std::uint8_t byte, AdapterTime at);
    // What the chip has handed to the host by `now`, in order; taken out.
    std::vector<std::uint8_t> Release(AdapterTime now);
    // When the bytes held now go to the host, unless more come; none when nothing is held.
    std::optional<AdapterTime> NextRelease() const;
    // The host purged its input: what the chip holds for it goes too.
    void Clear();

  private:
    AdapterTime Expiry() const;
    void HandOver(AdapterTime at);

    std::chrono::nanoseconds m_period;
    AdapterTime m_base;  // the last hand-over: the timer's grid starts here
    AdapterTime m_heldSince;
    std::vector<std::uint8_t> m_held;
    std::vector<std::uint8_t> m_released;
};

// Host to device: the adapter's own line at the rate the host set. Each byte the host writes is
// through (at the device) 10 bit times after the byte before it; until then it is in flight, and
// a driver that does not drain on close loses it, or a chip that changes its rate with bytes
// still queued sends it at the new rate, where the device reads garbage.
class HostWire {
  public:
    // What a byte sent at the wrong rate reads as at the device: a framing error, 0x00.
    static constexpr std::uint8_t GARBLED = 0x00;

    struct Byte {
        std::uint8_t value;
        AdapterTime through;
        std::uint32_t baud;  // the rate the host sent it at
    };

    // `n` bytes the host wrote at `baud`, the first of them on the line no sooner than `from`.
    void Write(const std::uint8_t* data, std::size_t n, std::uint32_t baud, AdapterTime from);
    // The bytes through by `now`, in order; taken out.
    std::vector<Byte> Through(AdapterTime now);
    bool Empty() const { return m_bytes.empty(); }
    // When the last byte in flight is through (only when not Empty()).
    AdapterTime LastThrough() const { return m_bytes.back().through; }
    // The bytes not through at `now` are lost; how many.
    std::size_t Lose(AdapterTime now);
    // The bytes not through at `now` arrive garbled; how many.
    std::size_t Garble(AdapterTime now);

  private:
    std::deque<Byte> m_bytes;
    AdapterTime m_free{};
};

}  // namespace sim
