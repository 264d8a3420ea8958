// The words that tell a person how to lower a port's reply latency on this system, for the hint
// a slow download ends with. One implementation per platform (posix/, win32/).
#pragma once

#include <string>

#include "serial/platform.h"

// What to do about a port whose replies an adapter holds back, given what its driver said to
// the request for low latency when it was opened. One or two sentences, ending with a full stop.
std::string LatencyRemedy(const std::string& portName, serial_platform::LowLatency answer);
