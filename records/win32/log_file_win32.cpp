// The record log's file on Windows: appended and flushed with FlushFileBuffers; read and cut
// through a handle of its own, as the appending one can do neither.
#include <windows.h>

#include <cstdint>
#include <string>

#include "image/win32/utf16.h"
#include "records/log_file.h"

namespace records {
namespace {

// m_handle holds the handle as an integer. IsOpen treats -1, the integer form of
// INVALID_HANDLE_VALUE, as closed.
HANDLE H(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// A second handle on the log, for reading or cutting it.
HANDLE Reopen(const std::string& path, DWORD access) {
    std::wstring wide;
    Utf8ToWide(path, &wide);
    // Sharing read and write lets this handle open while the appending handle and other stations
    // keep theirs. OPEN_EXISTING fails instead of creating a log that is no longer there.
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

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
    // Empty paths, paths that fail UTF-16 conversion and paths NamesADevice flags are refused
    // before any open is tried.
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
        // Saved before GetFileAttributesW, which may overwrite the last error. The attributes only
        // decide whether the path is a folder.
        const DWORD e = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        *error = prefix + (folder ? std::string("not a regular file") : SystemMessage(e));
        return false;
    }
    // Refuses a name that opens as a pipe or a character device, which are not regular files.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        *error = prefix + "not a regular file";
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(h);
    m_path = path;
    return true;
}

bool LogFile::Size(std::uint64_t* size, std::string* error) {
    LARGE_INTEGER s{};
    // Asked through the appending handle, so the size includes what other stations have appended.
    if (!GetFileSizeEx(H(m_handle), &s)) {
        *error = "cannot read the log " + m_path + ": " + SystemMessage(GetLastError());
        return false;
    }
    *size = static_cast<std::uint64_t>(s.QuadPart);
    return true;
}

bool LogFile::ReadAt(std::uint64_t offset, char* data, std::size_t n, std::string* error) {
    HANDLE h = Reopen(m_path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot read the log " + m_path + ": " + SystemMessage(GetLastError());
        return false;
    }
    OVERLAPPED at{};
    // Splits the 64-bit offset into OVERLAPPED's low and high halves, so the read starts there on
    // the fresh handle.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // Requiring got == n makes a read that stops early, at the end of the file, a failure.
    const bool ok = ReadFile(h, data, static_cast<DWORD>(n), &got, &at) && got == n;
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) {
        *error = "cannot read the log " + m_path + ": " + SystemMessage(e);
    }
    return ok;
}

bool LogFile::FreeBytes(std::uint64_t* bytes, std::string* error) {
    std::wstring wide;
    Utf8ToWide(m_path, &wide);
    // Four times MAX_PATH. A longer full path, or one with no file name, falls to the unknown case
    // below.
    std::wstring full(MAX_PATH * 4, L'\0');
    wchar_t* name = nullptr;
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), &name);
    if (n == 0 || n >= full.size() || name == nullptr) {
        *bytes = UINT64_MAX;  // the system does not say: as much as it may take
        return true;
    }
    // name points at the file name inside full. For C:\logs\records.log, cutting there leaves
    // C:\logs\.
    full.resize(static_cast<std::size_t>(name - full.data()));  // the folder, with its separator
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(full.c_str(), &available, nullptr, nullptr)) {
        *error = "cannot read the disk of the log " + m_path + ": " + SystemMessage(GetLastError());
        return false;
    }
    *bytes = available.QuadPart;
    return true;
}

bool LogFile::Truncate(std::uint64_t size, std::string* error) {
    HANDLE h = Reopen(m_path, GENERIC_WRITE);
    LARGE_INTEGER cut{};
    cut.QuadPart = static_cast<LONGLONG>(size);
    // Short-circuits at the first failing step. The cut is flushed before the handle closes, so
    // the new length reaches the disk.
    const bool done = h != INVALID_HANDLE_VALUE && SetFilePointerEx(h, cut, nullptr, FILE_BEGIN) &&
                      SetEndOfFile(h) && FlushFileBuffers(h);
    // Read before CloseHandle, so the message comes from the failing step.
    const DWORD e = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    if (!done) {
        *error = "cannot write the log " + m_path + ": " + SystemMessage(e);
    }
    return done;
}

bool LogFile::Append(const std::string& bytes, std::string* error, std::size_t* written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (!IsOpen()) {
        *error = "the log is not open";
        return false;
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    // WriteFile may write fewer bytes than asked, so each pass continues where the last one
    // stopped. A write of zero bytes is an error, so the loop cannot spin. *written tells the
    // caller how much of a failed append already landed.
    while (left > 0) {
        DWORD done = 0;
        if (!WriteFile(H(m_handle), data, static_cast<DWORD>(left), &done, nullptr) || done == 0) {
            *error = "cannot write the log " + m_path + ": " + SystemMessage(GetLastError());
            return false;
        }
        data += done;
        left -= done;
        if (written != nullptr) {
            *written += done;
        }
    }
    // One flush after all the bytes, so true means the whole string was handed to the disk.
    if (!FlushFileBuffers(H(m_handle))) {
        *error = "cannot write the log " + m_path + ": " + SystemMessage(GetLastError());
        return false;
    }
    return true;
}

}  // namespace records
