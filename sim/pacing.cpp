/*
 * Keeps one clock per direction, moved only by the caller's times: Arrive and ArriveMore push the
 * input clock one byte time per byte, and Queue stamps each outgoing byte with a due time that Due
 * with Sent, or TakeDue, hand out in order.
 */
#include "sim/pacing.h"

#include <algorithm>

namespace sim {

// A byte cannot come through before the one ahead of it: with a 1 ms byte time, two bytes read at
// t come through at t+1 ms and t+2 ms.
Pacing::TimePoint Pacing::Arrive(TimePoint now) {
    m_inputFree = std::max(m_inputFree, now) + m_byteTime;
    return m_inputFree;
}

Pacing::TimePoint Pacing::ArriveMore(std::size_t n) {
    m_inputFree += m_byteTime * static_cast<long>(n);
    return m_inputFree;
}

void Pacing::Queue(const Reply& reply, TimePoint trigger, bool beacon) {
    TimePoint t = trigger;
    for (const TimedByte& b : reply) {
        t = std::max(t, m_outputFree) + std::chrono::milliseconds(b.pauseMs);
        const TimePoint due = t + m_byteTime;
        m_out.push_back({b.byte, due, beacon});
        m_outputFree = due;
        t = due;
    }
}

void Pacing::Drop(bool beaconsOnly) {
    if (beaconsOnly) {
        std::erase_if(m_out, [](const Pending& p) { return p.beacon; });
    } else {
        m_out.clear();
    }
    // With the queue empty, the output clock falls back to the epoch, so the next reply starts at
    // its trigger.
    m_outputFree = m_out.empty() ? TimePoint{} : m_out.back().due;
}

std::size_t Pacing::Due(TimePoint now, std::uint8_t* buf, std::size_t cap) const {
    std::size_t n = 0;
    for (const Pending& p : m_out) {
        if (p.due > now || n == cap) {
            break;
        }
        buf[n++] = p.byte;
    }
    return n;
}

std::vector<std::pair<std::uint8_t, Pacing::TimePoint>> Pacing::TakeDue(TimePoint now) {
    std::vector<std::pair<std::uint8_t, TimePoint>> due;
    while (!m_out.empty() && m_out.front().due <= now) {
        due.emplace_back(m_out.front().byte, m_out.front().due);
        m_out.pop_front();
    }
    return due;
}

void Pacing::Sent(std::size_t n) {
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<long>(std::min(n, m_out.size())));
}

}  // namespace sim
