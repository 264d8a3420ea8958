/*
 * Names a conversation and renders a scenario as one line of text for reports.
 */
#include "tests/soak/scenario.h"

#include <sstream>

namespace soak {

const char* OpName(Op op) {
    return op == Op::Download ? "download" : "version";
}

std::string Summary(const Scenario& s) {
    std::ostringstream o;
    o << OpName(s.op) << ", payload " << s.payloadLength << " bytes (" << s.Blocks()
      << " blocks), size word " << s.sizeWord << (s.lengthRuleHolds ? "" : " (too large)")
      << ", clear phase " << s.clearBytes << " x " << s.clearPaceMs << " ms, device stamp "
      << s.deviceStamp << ", faults:";
    // With no faults the line ends "faults: none". Otherwise each fault follows in the device's
    // order, in the simulator's fault notation.
    if (s.faults.empty()) {
        o << " none";
    }
    for (const PlannedFault& f : s.faults) {
        o << " " << sim::FormatFault(f);
    }
    return o.str();
}

}  // namespace soak
