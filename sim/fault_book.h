// The device's replies as bytes with pauses, and the book of faults that shapes them: which
// occurrence of which step goes silent, is replaced, split, late, noisy, or makes the device
// disappear. Plain data: no descriptors, no clocks, no locks (its owner serialises access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device_sim.h"

namespace sim {

// A reply as the device sends it: each byte with a pause before it.
struct TimedByte {
    std::uint8_t byte;
    int pauseMs;
};
using Reply = std::vector<TimedByte>;

Reply ReplyOf(const std::uint8_t* data, std::size_t n);

// What became of a reply that a fault may have changed.
enum class Outcome {
    Sent,      // the right reply (perhaps split, late or after noise)
    Silent,    // nothing
    Replaced,  // other bytes instead
    Gone,      // the device disappeared
};

// Shapes a reply as the fault makes the device send it: nothing, other bytes, split, late, after
// noise. `reply` is what to send (empty when nothing is).
Outcome ShapeReply(const Fault& fault, Reply* reply);

class FaultBook {
  public:
    // Faults of one step are used in the order added.
    void Add(const Fault& fault);

    // The fault that one occurrence of `step` gets (`index`: the block for BlockAck, else -1):
    // the next of that step, which this occurrence uses up. Its place in the order added (0 for
    // the first fault added), or nothing when no fault applies.
    std::optional<std::size_t> Take(Step step, long index);

    // Shapes the reply of one occurrence of `step` by the fault Take gives it. `faulted` tells
    // whether a fault applied.
    Outcome Shape(Step step, long index, Reply* reply, bool* faulted = nullptr);

  private:
    struct Entry {
        Fault fault;
        int left;
    };
    std::vector<Entry> m_entries;
};

}  // namespace sim
