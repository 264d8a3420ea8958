// The station's platform part on Windows: the console control handler for Ctrl-C and
// Ctrl-Break, the console's own terminal mode and the computer's name.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "image/win32/utf16.h"
#include "station/station_platform.h"

namespace station::platform {
namespace {

// The handler is the process's: one station runs at a time.
std::mutex g_stopMutex;
std::function<void(int)> g_onStop;
std::atomic<int> g_stops{0};

// The system runs the handler on a thread of its own for each event.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            std::lock_guard<std::mutex> lock(g_stopMutex);
            if (g_onStop) {
                g_onStop(++g_stops);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

struct StopRequests::Impl {};

StopRequests::StopRequests(std::function<void(int)> onStop) {
    {
        std::lock_guard<std::mutex> lock(g_stopMutex);
        g_onStop = std::move(onStop);
        g_stops = 0;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard<std::mutex> lock(g_stopMutex);
    g_onStop = nullptr;
}

// A write that cannot be done fails with an error here; no signal ends the program.
void IgnoreWriteSignals() {}

// A console takes the status lines' cursor movements once it processes them (Windows 10 and
// later); an older one, a pipe or a file gets plain lines.
bool StdoutIsTerminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return false;
    }
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        return {};
    }
    return WideToUtf8(name);
}

}  // namespace station::platform
