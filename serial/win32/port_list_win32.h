// The port list on Windows, open to tests: any registry key read as SERIALCOMM is read.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serial/port_list.h"

// The data strings of the key's values, in the order of their positions, up to the first value
// that cannot be read (a name over 260 characters or data over 260 bytes ends the list there).
// Empty when the key is missing. Descriptions are left empty.
std::vector<PortInfo> RegistryPortList(HKEY root, const char* subkey);

// The "LatencyTimer" of a device's parameters key (a USB serial adapter's, in ms, 1 to 255); 0
// when the key holds none.
std::uint32_t LatencyTimerMs(HKEY deviceParameters);

// The text with its ASCII letters in upper case: Windows compares port names ("com3" is COM3),
// device ids and USB ids without regard to case.
inline std::string AsciiUpper(std::string text) {
    for (char& c : text) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text;
}
