// A run of the fault soak: the conversation (a download or a version query), the image, the
// simulated device and its faults, each fault with what the host makes of it by the rules.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_sim.h"

namespace soak {

using Bytes = std::vector<std::uint8_t>;
using sim::FaultKind;
using sim::Step;

constexpr int PAYLOAD_OFFSET = 65536;
constexpr int BLOCK_SIZE = 128;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t BEACON = 0xFD;
constexpr std::uint8_t CLEAR_PROGRESS = 0x2E;

// The device's first beacon follows the host's purge by about this much, then one every 20 ms.
constexpr int FIRST_BEACON_MS = 5;
constexpr int BEACON_INTERVAL_MS = 20;

constexpr int EVERY = INT_MAX;  // xTIMES "*": every occurrence

// What one occurrence of a faulty reply is to the host, by the rules.
enum class Seen {
    Ok,       // the right reply, in time
    Timeout,  // nothing within the wait
    Wrong,    // something other than the right reply (a short, split or noisy read included)
    Gone,     // the device disappeared: this and every later wait times out
};

// A fault for the device, with the model's reading of one occurrence of it (not for the clear
// phase, which is worked out byte by byte, and not for the beacon, see Scenario::foundInAttempt).
struct PlannedFault : sim::Fault {
    Seen seen = Seen::Ok;
    int delayMs = 0;     // Ok: when the reply is complete
    bool stall = false;  // a header echo so late that every later echo of the exchange is too
};

enum class Op { Download, Version };

struct Scenario {
    std::uint64_t seed = 0;
    Op op = Op::Download;
    // the image
    std::uint32_t payloadLength = 0;
    std::uint16_t sizeWord = 0;
    std::uint32_t imageStamp = 0;
    bool lengthRuleHolds = true;
    // the device
    std::uint32_t deviceStamp = 0;
    int clearBytes = 0;
    int clearPaceMs = 0;
    std::vector<PlannedFault> faults;  // in the order given to the device
    // Discovery: the attempt (1 or 2) whose search hears the beacon first, 0 for none, and
    // when the beacon comes.
    int foundInAttempt = 1;
    int beaconMs = FIRST_BEACON_MS;

    std::uint32_t Blocks() const { return payloadLength / BLOCK_SIZE; }
};

// "download" or "version".
const char* OpName(Op op);
// One line: the conversation, the image, the device and its faults in the fault language.
std::string Summary(const Scenario& s);

}  // namespace soak
