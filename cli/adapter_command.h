// dbloader-cli adapter: a port's USB serial adapter, and the setting of its latency timer.
#pragma once

#include <string>

namespace cli {

struct AdapterRequest {
    std::string port;    // as the user named it; empty with all
    bool all = false;    // every port of the system's list
    long latencyMs = 0;  // the timer to set; 0: only show
};

// Shows or sets, saying on stdout what it did and on stderr why not; the program's exit code.
int RunAdapter(const AdapterRequest& request);

// Windows: the hidden argument with which the program starts itself with administrator rights
// to set a timer ("--elevated-adapter-latency MS PORT"); the child's exit code is the
// LatencyOutcome. Only the program itself passes it.
inline constexpr const char* ELEVATED_LATENCY_ARGUMENT = "--elevated-adapter-latency";
int RunElevatedLatency(const std::string& ms, const std::string& port);

}  // namespace cli
