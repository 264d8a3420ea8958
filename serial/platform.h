// What CSerialPort needs of the operating system, with no platform type in sight. One
// implementation per platform: serial/posix/ (termios + poll) and serial/win32/ (CreateFile +
// COMMTIMEOUTS).
#pragma once

#include <cstdint>

namespace serial_platform {

// An open port as the platform knows it (a descriptor, or a HANDLE on Windows); NO_HANDLE, the
// value of INVALID_HANDLE_VALUE, when there is none.
using Handle = std::intptr_t;
inline constexpr Handle NO_HANDLE = -1;

// The read and write time-outs of every open port, in milliseconds: a read request for k bytes
// ends 50 ms after a byte with no next one, or 10 * k + 50 ms after it began; a write request
// for k bytes ends 10 * k + 50 ms after it began.
inline constexpr std::uint32_t READ_INTERVAL_MS = 50;
inline constexpr std::uint32_t READ_TOTAL_MS_PER_BYTE = 10;
inline constexpr std::uint32_t READ_TOTAL_CONSTANT_MS = 50;
inline constexpr std::uint32_t WRITE_TOTAL_MS_PER_BYTE = 10;
inline constexpr std::uint32_t WRITE_TOTAL_CONSTANT_MS = 50;

// Why an open failed. Busy is another holder (a lock, an exclusive open, Windows' sharing);
// PermissionDenied is this user lacking the rights on the device node, never called busy;
// NotSerial is a path that opens but is no terminal (a regular file, /dev/null).
enum class OpenError { None, NotFound, Busy, Other, PermissionDenied, NotSerial };

// Opens the named port for exclusive use, without waiting: a port held by another program fails
// at once with Busy. Returns NO_HANDLE on failure, with nothing left open and the cause in
// *error.
Handle OpenDevice(const char* name, OpenError* error);

// Raw 8 data bits, no parity, one stop bit, no flow control, nothing translated, at baud, with
// the time-outs above where the system keeps them with the port. False when the system cannot
// set that rate (nothing is changed then).
bool ConfigureLine(Handle handle, std::uint32_t baud);

// Releases the exclusive use and closes. Written bytes are not discarded.
void CloseDevice(Handle handle);

// Discards received bytes not yet read.
void PurgeInput(Handle handle);

// Bytes written that the driver has not sent yet, as far as it tells; 0 when it cannot tell.
// Never waits: a drain is a bounded loop around it in the core.
std::uint32_t PendingOutput(Handle handle);

// Whether the conversations' purge lets our written bytes leave before it discards input. On
// POSIX it does, so that the device has every byte written before a purge before anything it
// sends after it is heard; Windows purges only its receive side and needs no such wait.
bool DrainBeforePurge();

// What a port's driver said to a request for low reply latency. A USB serial adapter with a
// latency timer then passes received bytes on to the host at once (its driver uses 1 ms)
// instead of holding them until the timer runs out, 16 ms by default.
enum class LowLatency {
    NotAsked,   // the system has no such request for an open port (Windows: it is a setting of
                // the device, changed in Device Manager)
    Taken,      // it was off and is on now; the port gets it off again when it is closed
    AlreadyOn,  // it was on before; nothing to give back
    NotTaken,   // the driver refused it, has no such setting or ignored it: used as it is
};

// Asks the open port's driver for low reply latency, changing nothing else of its settings.
LowLatency RequestLowLatency(Handle handle);
// Switches low latency off again on a port where RequestLowLatency answered Taken.
void RestoreLatency(Handle handle);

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

// The system's millisecond tick count, wrapping at 2^32.
std::uint32_t TickCount();

}  // namespace serial_platform
