// The serial platform layer on Windows: CreateFile on "\\.\NAME" with share mode 0, the port's
// own DCB set to raw 8N1, COMMTIMEOUTS 50/10/50/10/50 for the read and write rule, PurgeComm.
#include <windows.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "serial/platform.h"
#include "serial/port_list.h"
#include "serial/win32/platform_win32.h"

namespace serial_platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD INPUT_QUEUE_SIZE = 4096;
constexpr DWORD OUTPUT_QUEUE_SIZE = 4096;

HANDLE H(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

COMMTIMEOUTS PortTimeouts() {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = READ_INTERVAL_MS;
    t.ReadTotalTimeoutMultiplier = READ_TOTAL_MS_PER_BYTE;
    t.ReadTotalTimeoutConstant = READ_TOTAL_CONSTANT_MS;
    t.WriteTotalTimeoutMultiplier = WRITE_TOTAL_MS_PER_BYTE;
    t.WriteTotalTimeoutConstant = WRITE_TOTAL_CONSTANT_MS;
    return t;
}

// A request whose time-outs differ from the port's standing ones (never made by CSerialPort)
// runs under time-outs of its own, and the standing ones come back after it.
class RequestTimeouts {
  public:
    RequestTimeouts(HANDLE h, const COMMTIMEOUTS& wanted) : m_h(h) {
        const COMMTIMEOUTS s = PortTimeouts();
        m_changed = wanted.ReadIntervalTimeout != s.ReadIntervalTimeout ||
                    wanted.ReadTotalTimeoutMultiplier != s.ReadTotalTimeoutMultiplier ||
                    wanted.ReadTotalTimeoutConstant != s.ReadTotalTimeoutConstant ||
                    wanted.WriteTotalTimeoutMultiplier != s.WriteTotalTimeoutMultiplier ||
                    wanted.WriteTotalTimeoutConstant != s.WriteTotalTimeoutConstant;
        if (m_changed) {
            COMMTIMEOUTS t = wanted;
            SetCommTimeouts(m_h, &t);
        }
    }
    ~RequestTimeouts() {
        if (m_changed) {
            COMMTIMEOUTS t = PortTimeouts();
            SetCommTimeouts(m_h, &t);
        }
    }
    RequestTimeouts(const RequestTimeouts&) = delete;
    RequestTimeouts& operator=(const RequestTimeouts&) = delete;

  private:
    HANDLE m_h;
    bool m_changed = false;
};

// The standing time-outs when they give totalMs for k bytes, else time-outs for this request
// alone (multiplier 0, the whole total as the constant).
COMMTIMEOUTS ReadTimeoutsFor(std::uint32_t k, std::uint32_t intervalMs, std::uint32_t totalMs) {
    COMMTIMEOUTS t = PortTimeouts();
    if (intervalMs != READ_INTERVAL_MS ||
        totalMs != READ_TOTAL_MS_PER_BYTE * k + READ_TOTAL_CONSTANT_MS) {
        t.ReadIntervalTimeout = intervalMs;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = totalMs;
    }
    return t;
}

COMMTIMEOUTS WriteTimeoutsFor(std::uint32_t k, std::uint32_t totalMs) {
    COMMTIMEOUTS t = PortTimeouts();
    if (totalMs != WRITE_TOTAL_MS_PER_BYTE * k + WRITE_TOTAL_CONSTANT_MS) {
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = totalMs;
    }
    return t;
}

// After a request that failed or delivered nothing: a port whose adapter was pulled fails its
// requests with one of these, and ClearCommError fails on it as well. Under Wine a port whose
// pty has closed still "reads" nothing, successfully, while ClearCommError fails with
// ERROR_NOT_READY. A line error (framing, overrun) is cleared by the same call, so the next
// request runs normally.
bool PortHasGone(HANDLE h, bool failed, DWORD requestError) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) {
        return true;
    }
    if (!failed) {
        return false;
    }
    switch (requestError) {
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_GEN_FAILURE:
        case ERROR_INVALID_HANDLE:
        case ERROR_IO_DEVICE:
        case ERROR_NOT_READY:
        case ERROR_FILE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

// A read that delivered nothing before its time-out (a failed request, a vanished port) sleeps
// out the rest, so a caller's wait loop is paced exactly as on a silent line and never spins.
void SleepUntil(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now < deadline) {
        std::this_thread::sleep_for(deadline - now);
    }
}

OpenError OpenErrorFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return OpenError::NotFound;
        // A serial driver refuses a second open of its port (share mode 0, or its own rule).
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenError::Busy;
        default:
            return OpenError::Other;
    }
}

// Exclusive use beside the driver's. A Windows serial driver refuses a second open of its port,
// but Wine does not (its serial devices are plain Unix descriptors, outside its sharing rules),
// so two programs could read each other's bytes. Every open of ours therefore also holds a
// named object for the port; finding it held means another program has the port.
class PortGuards {
  public:
    // False when another holder has the port.
    bool Take(HANDLE port, const std::string& name) {
        std::wstring object = L"Global\\dbloader-port-";
        for (char c : name) {
            object += c == '\\' ? L'_'
                                : static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c)));
        }
        HANDLE guard = CreateMutexW(nullptr, FALSE, object.c_str());
        if (guard == nullptr) {
            return true;  // no guard to be had; the driver's own rule still holds
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(guard);
            return false;
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_guards[port] = guard;
        return true;
    }
    void Release(HANDLE port) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_guards.find(port);
        if (it != m_guards.end()) {
            CloseHandle(it->second);
            m_guards.erase(it);
        }
    }

  private:
    std::mutex m_mutex;
    std::map<HANDLE, HANDLE> m_guards;
};

PortGuards& Guards() {
    static PortGuards guards;
    return guards;
}

// The port's name without the device prefix, as the guard knows it: COM5 and \\.\COM5 are one.
std::string BareName(const std::string& path) {
    const std::string prefix = "\\\\.\\";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

}  // namespace

Handle OpenDevice(const char* name, OpenError* error) {
    *error = OpenError::None;
    if (name == nullptr || name[0] == '\0') {
        *error = OpenError::NotFound;
        return NO_HANDLE;
    }
    const std::string path = PortDevicePath(name);
    // Share mode 0: no further open of the port succeeds while this handle is open. No
    // overlapped flag: every request is synchronous and ends under the port's time-outs.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = OpenErrorFor(GetLastError());
        return NO_HANDLE;
    }
    // Only a serial port: "NUL" or a console would open as well, but has no line settings.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
        CloseHandle(h);
        *error = OpenError::NotSerial;
        return NO_HANDLE;
    }
    if (!Guards().Take(h, BareName(path))) {
        CloseHandle(h);
        *error = OpenError::Busy;
        return NO_HANDLE;
    }
    return reinterpret_cast<Handle>(h);
}

DCB RawLineSettings(const DCB& reported, std::uint32_t baud) {
    DCB dcb = reported;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // The rest stays as the port reports it, except what would drop, change or hold back bytes:
    // the payload holds every byte value, 0x00, 0x11 and 0x13 included. So binary mode, no
    // parity check, no XON/XOFF, no NUL stripping or error-character replacement, no hardware
    // handshake that a device without those lines would never release, and no abort of every
    // request after a line error. RTS in toggle mode (raised while bytes go out, the way an
    // RS-485 transceiver is steered) loses nothing and is kept.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    }
    return dcb;
}

bool ConfigureLine(Handle handle, std::uint32_t baud) {
    HANDLE h = H(handle);
    DCB reported{};
    reported.DCBlength = sizeof reported;
    if (baud == 0 || !GetCommState(h, &reported)) {
        return false;
    }
    DCB dcb = RawLineSettings(reported, baud);
    if (!SetCommState(h, &dcb)) {
        return false;  // a rate the driver refuses
    }
    COMMTIMEOUTS timeouts = PortTimeouts();
    SetCommTimeouts(h, &timeouts);
    SetupComm(h, INPUT_QUEUE_SIZE, OUTPUT_QUEUE_SIZE);
    return true;
}

void CloseDevice(Handle handle) {
    Guards().Release(H(handle));
    CloseHandle(H(handle));  // written bytes are not discarded
}

void PurgeInput(Handle handle) {
    PurgeComm(H(handle), PURGE_RXABORT | PURGE_RXCLEAR);
}

std::uint32_t PendingOutput(Handle handle) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(H(handle), &errors, &status)) {
        return 0;
    }
    return status.cbOutQue;
}

// The output side is never purged, so an ACK written just before a purge reaches the device
// whatever the purge does; a wait before it would protect nothing. (FlushFileBuffers, the
// system's own drain, has no time-out and cannot be interrupted: it is not used at all.)
bool DrainBeforePurge() {
    return false;
}

// An adapter's latency timer is a setting of the device (LatencyTimer under its Device
// Parameters), not something a program asks for on an open port.
LowLatency RequestLowLatency(Handle) {
    return LowLatency::NotAsked;
}

void RestoreLatency(Handle) {}

IoResult Read(Handle handle, std::uint8_t* dst, std::uint32_t k, std::uint32_t intervalMs,
              std::uint32_t totalMs) {
    IoResult result;
    HANDLE h = H(handle);
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    DWORD got = 0;
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    {
        const RequestTimeouts timeouts(h, ReadTimeoutsFor(k, intervalMs, totalMs));
        ok = ReadFile(h, dst, k, &got, nullptr);
        error = ok ? ERROR_SUCCESS : GetLastError();
    }
    result.count = got;
    if (result.count == 0) {
        result.gone = PortHasGone(h, !ok, error);
        SleepUntil(deadline);
    }
    return result;
}

IoResult Write(Handle handle, const std::uint8_t* src, std::uint32_t k, std::uint32_t totalMs) {
    IoResult result;
    HANDLE h = H(handle);
    DWORD put = 0;
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    {
        const RequestTimeouts timeouts(h, WriteTimeoutsFor(k, totalMs));
        ok = WriteFile(h, src, k, &put, nullptr);
        error = ok ? ERROR_SUCCESS : GetLastError();
    }
    result.count = put;
    if (put == 0) {
        result.gone = PortHasGone(h, !ok, error);
    }
    return result;
}

std::uint32_t TickCount() {
    return GetTickCount();
}

}  // namespace serial_platform
