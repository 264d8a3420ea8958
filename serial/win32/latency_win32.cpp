// The remedy on Windows: the adapter's latency timer is a setting of the device, which
// `dbloader-cli adapter PORT --latency 1` changes with an administrator's consent; the port list
// reads its present value from the registry.
#include <string>

#include "serial/latency.h"
#include "serial/port_list.h"

std::string LatencyRemedy(const std::string& portName, serial_platform::LowLatency) {
    std::uint32_t timerMs = 0;
    for (const PortInfo& port : SystemPortList()) {
        if (port.name == portName) {
            timerMs = port.latencyTimerMs;
        }
    }
    if (timerMs != 0 && timerMs <= 2) {
        return "The adapter's latency timer is at " + std::to_string(timerMs) +
               " ms already, so the wait lies with the device or its adapter.";
    }
    const std::string now = timerMs != 0 ? " (it is " + std::to_string(timerMs) + " ms now)" : "";
    std::string text = "Set the adapter's latency timer to 1 ms";
    text += now;
    text += ": dbloader-cli adapter ";
    text += portName;
    text += " --latency 1 (it asks for an administrator's consent and restarts the adapter).";
    return text;
}
