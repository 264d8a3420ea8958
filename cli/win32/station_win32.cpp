// The station's platform part on Windows: the console control handler for Ctrl-C and
// Ctrl-Break, the console's own terminal mode, the COM port's device name, the computer's name,
// and a log file appended and flushed with FlushFileBuffers.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cli/station_platform.h"
#include "image/win32/utf16.h"

namespace cli::station_platform {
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

std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : L"";
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : WideToUtf8(message);
}

HANDLE H(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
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

// A COM port is there while the system has a device name for it (COM5 -> \Device\Serial4).
bool PortExists(const std::string& name) {
    const std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    std::wstring wide;
    if (!Utf8ToWide(bare, &wide)) {
        return false;
    }
    std::vector<wchar_t> target(1024, L'\0');
    return QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0 ||
           GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

LogFile::~LogFile() {
    if (IsOpen()) {
        CloseHandle(H(m_handle));
    }
}

bool LogFile::IsOpen() const {
    return m_handle != -1;
}

bool LogFile::Open(const std::string& path, std::string* error) {
    const std::string prefix = "cannot open the log " + path + " for appending: ";
    std::wstring wide;
    if (path.empty() || !Utf8ToWide(path, &wide) || NamesADevice(wide)) {
        *error = prefix + "not a regular file";
        return false;
    }
    // Appending only: each write lands at the end, also beside another station's. Others may
    // read it meanwhile.
    HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        *error = prefix + (folder ? std::string("not a regular file") : SystemMessage(e));
        return false;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        *error = prefix + "not a regular file";
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(h);
    m_path = path;
    return true;
}

bool LogFile::TakeUnfinishedLine(std::size_t limit, std::string* line, std::string* error) {
    line->clear();
    std::wstring wide;
    Utf8ToWide(m_path, &wide);
    // The appending handle can neither read nor cut: a second one does both.
    HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) {
        *error = "cannot read the log " + m_path + ": " + SystemMessage(GetLastError());
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        return false;
    }
    std::uint64_t start = static_cast<std::uint64_t>(size.QuadPart);
    std::string tail;
    bool ended = false;
    char chunk[4096];
    while (start > 0 && !ended && tail.size() <= limit) {
        const std::uint64_t from = start > sizeof chunk ? start - sizeof chunk : 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD n = 0;
        if (!ReadFile(h, chunk, static_cast<DWORD>(start - from), &n, &at) || n != start - from) {
            *error = "cannot read the log " + m_path + ": " + SystemMessage(GetLastError());
            CloseHandle(h);
            return false;
        }
        std::string piece(chunk, n);
        const std::size_t newline = piece.rfind('\n');
        if (newline != std::string::npos) {
            piece.erase(0, newline + 1);
            ended = true;
        }
        tail.insert(0, piece);
        start = from + (ended ? newline + 1 : 0);
    }
    if (tail.empty()) {
        CloseHandle(h);
        return true;
    }
    if (tail.size() > limit) {
        CloseHandle(h);
        *error = "the log " + m_path + " ends with more than " + std::to_string(limit) +
                 " bytes that are no line of a record log";
        return false;
    }
    LARGE_INTEGER cut{};
    cut.QuadPart = static_cast<LONGLONG>(start);
    const bool done =
        SetFilePointerEx(h, cut, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h);
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (!done) {
        *error = "cannot write the log " + m_path + ": " + SystemMessage(e);
        return false;
    }
    *line = tail;
    return true;
}

bool LogFile::Append(const std::string& bytes, std::string* error) {
    if (!IsOpen()) {
        *error = "the log is not open";
        return false;
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(H(m_handle), data, static_cast<DWORD>(left), &written, nullptr) ||
            written == 0) {
            *error = "cannot write the log: " + SystemMessage(GetLastError());
            return false;
        }
        data += written;
        left -= written;
    }
    if (!FlushFileBuffers(H(m_handle))) {
        *error = "cannot write the log: " + SystemMessage(GetLastError());
        return false;
    }
    return true;
}

}  // namespace cli::station_platform
