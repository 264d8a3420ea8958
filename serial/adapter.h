// A port's USB serial adapter as `dbloader-cli adapter` shows it, and the setting of its latency
// timer. One implementation per platform: posix/adapter_posix.cpp (sysfs), win32/
// adapter_latency_win32.cpp (the device's registry key and SetupAPI).
#pragma once

#include <cstdint>
#include <string>

// The timer's range in milliseconds, as the chips take it.
inline constexpr std::uint32_t LATENCY_TIMER_MIN_MS = 1;
inline constexpr std::uint32_t LATENCY_TIMER_MAX_MS = 255;

struct AdapterView {
    std::string family;    // the chip family where known ("FTDI"); empty where unknown
    std::string driver;    // the driver's name ("ftdi_sio", "FTDIBUS"); empty where unknown
    std::string usbId;     // vendor:product ("0403:6001"); empty where unknown
    std::string serial;    // the USB serial number; empty where it has none
    std::string location;  // the place on the bus ("1-1.4"); empty for a port not on USB
    std::uint32_t latencyTimerMs = 0;  // 0: the system shows no timer for it
    // How the port's driver answers a request for low latency, in words ("taken", "on already",
    // "not taken ..."); empty where the system has no such request (Windows).
    std::string lowLatency;
};

// The adapter of a port name as PortNameFromArgument gives it (the port exists).
AdapterView ViewAdapter(const std::string& port);

enum class LatencyOutcome {
    Set,             // written, in effect (the device restarted where it needs that), read back
    AlreadySet,      // it had that value: nothing written
    NoSuchPort,      // the system has no such port
    NoTimer,         // the port's adapter has no latency timer that the system keeps
    RightsNeeded,    // root or administrator rights are needed: nothing written
    ConsentRefused,  // the user said no to the elevation prompt: nothing written
    Busy,            // another program holds the port: nothing written
    ReplugNeeded,    // written and read back; the device takes it when plugged in again
    Failed,          // the system refused the write, or another value was read back
};

struct LatencyChange {
    LatencyOutcome outcome = LatencyOutcome::Failed;
    std::uint32_t before = 0;  // the timer before, where it was read
    std::uint32_t after = 0;   // the timer read back afterwards (0: not read)
    std::string detail;        // the system's own words for a failure; empty otherwise
};

// Whether the port's adapter has a timer to set, with its value in before: NoSuchPort, NoTimer,
// AlreadySet (the value is ms) or Set (it can be set: nothing is written). Reads only.
LatencyChange CheckAdapterLatency(const std::string& port, std::uint32_t ms);

// Sets the port's adapter's latency timer to ms (LATENCY_TIMER_MIN_MS to _MAX_MS), changing
// nothing else, and reads it back. RightsNeeded, not Failed, when only the rights stand in the
// way.
LatencyChange SetAdapterLatency(const std::string& port, std::uint32_t ms);

// Linux: the udev rule that sets this adapter's timer whenever it is plugged in, matched by its
// USB serial number where it has one, otherwise by its place on the bus; and the file it belongs
// in. Empty on Windows.
struct LatencyRule {
    std::string file;
    std::string rule;
};
LatencyRule LatencyUdevRule(const AdapterView& adapter, std::uint32_t ms);
