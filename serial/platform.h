// What CSerialPort needs of the operating system, with no platform type in sight. One
// implementation per platform (serial/posix/ now, a Windows one later).
#pragma once

#include <cstdint>

namespace serial_platform {

// An open port as the platform knows it; INVALID_HANDLE_VALUE (-1) when there is none.
using Handle = std::intptr_t;

// Why an open failed. Busy is another holder (a lock, an exclusive open, Windows' sharing);
// PermissionDenied is this user lacking the rights on the device node, never called busy;
// NotSerial is a path that opens but is no terminal (a regular file, /dev/null).
enum class OpenError { None, NotFound, Busy, Other, PermissionDenied, NotSerial };

// Opens the named port for exclusive use, without waiting: a port held by another program fails
// at once with Busy. Returns INVALID_HANDLE_VALUE on failure, with nothing left open and the
// cause in *error.
Handle OpenDevice(const char* name, OpenError* error);

// Raw 8 data bits, no parity, one stop bit, no flow control, nothing translated, at baud.
// False when the system cannot set that rate (nothing is changed then).
bool ConfigureLine(Handle handle, std::uint32_t baud);

// Releases the exclusive use and closes. Written bytes are not discarded.
void CloseDevice(Handle handle);

// Discards received bytes not yet read.
void PurgeInput(Handle handle);
// Waits until every written byte has left.
void DrainOutput(Handle handle);

struct IoResult {
    std::uint32_t count = 0;  // bytes delivered or accepted
    bool gone = false;        // the port disappeared (adapter pulled, pty closed)
};

// One read request for k bytes: ends when k bytes have arrived, or at least one has and more
// than intervalMs pass without the next, or totalMs have passed since the start. A port that
// has gone delivers nothing and still takes its totalMs, so a caller that loops on it never
// spins.
IoResult Read(Handle handle, std::uint8_t* dst, std::uint32_t k, std::uint32_t intervalMs,
              std::uint32_t totalMs);

// One write request for k bytes: ends when all are accepted or totalMs have passed.
IoResult Write(Handle handle, const std::uint8_t* src, std::uint32_t k, std::uint32_t totalMs);

}  // namespace serial_platform
