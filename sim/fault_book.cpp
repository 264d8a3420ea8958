/*
 * Turns a reply into timed bytes and lets the fault book decide, per occurrence of a step, whether
 * a fault reshapes it and how. Add records each fault with a countdown of its times. Take scans in
 * the order added for the first entry of the step that has uses left and matches the block, and
 * spends one use. Shape joins Take to ShapeReply, which edits the reply in place and reports the
 * Outcome. Entries whose count has run out stay in the book but never match again.
 */
#include "sim/fault_book.h"

#include <utility>

namespace sim {

// Every byte starts with no pause; only faults add pauses.
Reply ReplyOf(const std::uint8_t* data, std::size_t n) {
    Reply r;
    r.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.push_back({data[i], 0});
    }
    return r;
}

void FaultBook::Add(const Fault& fault) {
    m_entries.push_back({fault, fault.times});
}

// The first match in the order added wins, so faults of one step apply one after another: with an
// x2 fault added before another, occurrences 1 and 2 use the first and occurrence 3 uses the
// second.
std::optional<std::size_t> FaultBook::Take(Step step, long index) {
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (e.left <= 0 || e.fault.step != step) {
            continue;
        }
        // Block -1 matches any index; block 3 matches only index 3, and other blocks pass it by
        // without using it up.
        if (e.fault.block >= 0 && e.fault.block != index) {
            continue;
        }
        --e.left;
        return i;
    }
    return std::nullopt;
}

// With no fault the reply is left as it was and reported as Sent.
Outcome FaultBook::Shape(Step step, long index, Reply* reply, bool* faulted) {
    const std::optional<std::size_t> taken = Take(step, index);
    if (faulted != nullptr) {
        *faulted = taken.has_value();
    }
    return taken ? ShapeReply(m_entries[*taken].fault, reply) : Outcome::Sent;
}

Outcome ShapeReply(const Fault& fault, Reply* reply) {
    switch (fault.kind) {
        case FaultKind::Silent:
            reply->clear();
            return Outcome::Silent;
        case FaultKind::Reply:
            *reply = ReplyOf(fault.bytes.data(), fault.bytes.size());
            return Outcome::Replaced;
        case FaultKind::Split:
            // The pause goes before the byte at index splitAt, so split 1 on a three-byte reply
            // delays the second byte. A splitAt at or past the end leaves the reply unchanged.
            if (fault.splitAt >= 0 && static_cast<std::size_t>(fault.splitAt) < reply->size()) {
                (*reply)[static_cast<std::size_t>(fault.splitAt)].pauseMs += fault.pauseMs;
            }
            return Outcome::Sent;
        case FaultKind::Late:
            if (!reply->empty()) {
                reply->front().pauseMs += fault.pauseMs;
            }
            return Outcome::Sent;
        // The noise goes out at once and the pause sits on the first byte of the right reply:
        // noise=00,10 gives 00, then 10 ms later the reply. An empty reply leaves only the noise.
        case FaultKind::Noise: {
            if (!reply->empty()) {
                reply->front().pauseMs += fault.pauseMs;
            }
            Reply noisy = ReplyOf(fault.bytes.data(), fault.bytes.size());
            noisy.insert(noisy.end(), reply->begin(), reply->end());
            *reply = std::move(noisy);
            return Outcome::Sent;
        }
        case FaultKind::Disappear:
            reply->clear();
            return Outcome::Gone;
    }
    return Outcome::Sent;
}

}  // namespace sim
