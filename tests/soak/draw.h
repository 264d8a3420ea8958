// The drawing of the soak's runs from their seeds: the same seed gives the same scenario and the
// same image, on any machine.
//
// Left out, because the rules leave their outcome to timing or to bytes that arrive after the
// host has moved on: noise before a block's ACK that comes later than the host's look-ahead (the
// host resends the block the device kept and takes the late ACK for the resend, one block out of
// step); noise, short or split echoes of a header value, and late echoes that only some resends
// of it get; a device that disappears during a version query or in discovery (the port's number
// is free for any other program at once).
#pragma once

#include <cstdint>

#include "tests/soak/scenario.h"

namespace soak {

// A download (seven in ten) or a version query; an image of no whole block, a few or a few
// hundred; a device with its clear phase and none to three faults on the steps of the
// conversation, each drawn on a clear side of the boundaries the rules set.
Scenario Draw(std::uint64_t seed);

// The DB image of the run: its header from the scenario, its payload drawn from the seed.
Bytes MakeImage(const Scenario& s);

}  // namespace soak
