/*
 * The latency timer keeps one grid of run-outs from its last hand-over, and Arrive and Release
 * first hand over whatever that grid says ran out, stamped at the run-out, so the caller may poll
 * at any moment. HostWire stamps each written byte with the moment it is through.
 */
#include "sim/adapter.h"

#include <algorithm>

namespace sim {

AdapterTime LatencyTimer::Expiry() const {
    // The first run-out of the grid after the first held byte came.
    const auto since = std::max(m_heldSince - m_base, std::chrono::steady_clock::duration{});
    // Example: period 16 ms, base 0, first byte held at 20 ms gives 20/16 = 1 whole period plus
    // one, so release at 32 ms; a byte at exactly 16 ms also waits for 32.
    const auto periods = since / m_period + 1;
    return m_base + periods * m_period;
}

void LatencyTimer::HandOver(AdapterTime at) {
    m_released.insert(m_released.end(), m_held.begin(), m_held.end());
    m_held.clear();
    m_base = at;
}

void LatencyTimer::Arrive(std::uint8_t byte, AdapterTime at) {
    if (!m_held.empty() && Expiry() <= at) {
        // Stamped at the run-out, not at `at`, so the new grid starts where the chip restarted its
        // timer.
        HandOver(Expiry());
    }
    if (m_held.empty()) {
        m_heldSince = at;
    }
    m_held.push_back(byte);
    if (m_held.size() == PACKET) {
        HandOver(at);
    }
}

std::vector<std::uint8_t> LatencyTimer::Release(AdapterTime now) {
    if (!m_held.empty() && Expiry() <= now) {
        HandOver(Expiry());
    }
    std::vector<std::uint8_t> out;
    out.swap(m_released);
    return out;
}

std::optional<AdapterTime> LatencyTimer::NextRelease() const {
    if (m_held.empty()) {
        return std::nullopt;
    }
    return Expiry();
}

void LatencyTimer::Clear() {
    m_held.clear();
    m_released.clear();
}

void HostWire::Write(const std::uint8_t* data, std::size_t n, std::uint32_t baud,
                     AdapterTime from) {
    // 10 bits a byte; a rate the device does not know still takes its time.
    const auto byteTime =
        baud == 0 ? std::chrono::nanoseconds{} : std::chrono::nanoseconds(10'000'000'000LL / baud);
    // Bytes queue behind those still in flight; at 115200 baud each byte takes 86805 ns.
    AdapterTime t = std::max(m_free, from);
    for (std::size_t i = 0; i < n; ++i) {
        t += byteTime;
        m_bytes.push_back({data[i], t, baud});
    }
    m_free = t;
}

std::vector<HostWire::Byte> HostWire::Through(AdapterTime now) {
    std::vector<Byte> out;
    while (!m_bytes.empty() && m_bytes.front().through <= now) {
        out.push_back(m_bytes.front());
        m_bytes.pop_front();
    }
    return out;
}

std::size_t HostWire::Lose(AdapterTime now) {
    const std::size_t before = m_bytes.size();
    std::erase_if(m_bytes, [now](const Byte& b) { return b.through > now; });
    // The line is free again from `now`, so the next write does not wait behind dropped bytes.
    m_free = std::min(m_free, now);
    return before - m_bytes.size();
}

std::size_t HostWire::Garble(AdapterTime now) {
    std::size_t garbled = 0;
    for (Byte& b : m_bytes) {
        if (b.through > now) {
            b.value = GARBLED;
            ++garbled;
        }
    }
    return garbled;
}

}  // namespace sim
