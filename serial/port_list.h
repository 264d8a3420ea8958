// The list of registered serial ports that discovery scans.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PortInfo {
    std::string name;         // as the system lists it: "ttyUSB0", "ttyS0", "pts/3"
    std::string description;  // USB vendor, product, serial number where the system has them
    // The latency timer of a USB serial adapter, where the system keeps it as a setting of the
    // device (Windows: LatencyTimer under the device's parameters); 0 where it does not.
    std::uint32_t latencyTimerMs = 0;
};

// The description as `dbloader-cli ports` shows it: with ", latency 16 ms" where the adapter's
// latency timer is known.
std::string PortDescriptionText(const PortInfo& port);

// The system's registered serial ports in a stable natural order (ttyACM0, ttyACM1, ttyS0, ...,
// ttyUSB0, ...). Unfiltered by the table's limits; FindDevice applies those.
std::vector<PortInfo> SystemPortList();

using PortLister = std::function<std::vector<PortInfo>()>;

// Natural order of port names: runs of digits compare as numbers, so ttyACM2 comes before
// ttyACM10; other characters compare as bytes (ttyACM before ttyS before ttyUSB).
bool PortNameLess(const std::string& a, const std::string& b);

// Sorts a port list into the natural order of its names.
void SortPortsNaturally(std::vector<PortInfo>& ports);

// A port's device path: "/dev/" followed by its name; an absolute name stays as it is.
std::string PortDevicePath(const std::string& name);

// Whether the port's device is there at all (a pulled adapter's is not).
bool PortExists(const std::string& name);

// What a user typed for --port (a name such as ttyUSB0, or a path such as /dev/ttyUSB0 or a
// /dev/serial/by-id/... link) as a port name; links are resolved. Empty when it names nothing.
std::string PortNameFromArgument(const std::string& argument);

// How a user names a port on this system, for help texts: "a name such as ttyUSB0 or pts/3, or
// a path".
const char* PortArgumentExamples();

// The USB device a port is on, as the system shows it now: its serial number where it has one,
// and its place on the bus (the hub ports leading to it, "1-1.4"), which stays with a fixture's
// cable whatever is plugged in; adapters of some chip families carry no serial number, so that
// names made from it collide. Both empty for a port that is not on USB.
struct PortAdapter {
    std::string serial;
    std::string location;
    bool OnUsb() const { return !location.empty() || !serial.empty(); }
};
PortAdapter AdapterOf(const std::string& name);

// Which program holds a port open, when the system can tell ("name (pid N)"); empty otherwise.
std::string PortHolder(const std::string& name);
