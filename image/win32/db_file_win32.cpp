// DbFile on Windows: CreateFileW with GENERIC_READ and share mode 0, so nothing else can open or
// change the file while it is open; only a file on a disk opens.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "image/db_file.h"
#include "image/win32/utf16.h"

namespace {

const wchar_t* const DEVICE_NAMESPACE = L"\\\\.\\";

HANDLE H(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// True when the path names something in the device namespace rather than a file: "NUL",
// "CON", "COM1", "\\.\pipe\x" (and on older Windows "COM1.bin" in any folder) resolve to
// "\\.\NAME". Opening those would claim a serial port or wait on a console, so they are
// refused before any open.
bool NamesADevice(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return true;  // not a path the system can resolve
    }
    std::vector<wchar_t> full(n + 1, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n) {
        return true;
    }
    return std::wcsncmp(full.data(), DEVICE_NAMESPACE, std::wcslen(DEVICE_NAMESPACE)) == 0;
}

}  // namespace

DbFile::~DbFile() {
    Close();
}

bool DbFile::Open(const std::string& path) {
    Close();
    std::wstring wide;
    if (path.empty() || !Utf8ToWide(path, &wide) || NamesADevice(wide)) {
        return false;
    }
    // Share mode 0: a true exclusive open. A directory fails here (it would need
    // FILE_FLAG_BACKUP_SEMANTICS); a file another program holds fails with a sharing violation.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return false;
    }
    m_handle = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void DbFile::Close() {
    if (m_handle != INVALID) {
        CloseHandle(H(m_handle));
        m_handle = INVALID;
    }
}

bool DbFile::GetLength(std::uint64_t* length) const {
    LARGE_INTEGER size{};
    if (m_handle == INVALID || !GetFileSizeEx(H(m_handle), &size) || size.QuadPart < 0) {
        return false;
    }
    *length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

bool DbFile::Seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return m_handle != INVALID && SetFilePointerEx(H(m_handle), to, nullptr, FILE_BEGIN);
}

bool DbFile::SeekCurrent(std::int64_t delta) {
    LARGE_INTEGER by{};
    by.QuadPart = delta;
    return m_handle != INVALID && SetFilePointerEx(H(m_handle), by, nullptr, FILE_CURRENT);
}

long DbFile::ReadSome(unsigned char* out, std::uint32_t n) {
    DWORD r = 0;
    return ReadFile(H(m_handle), out, n, &r, nullptr) ? static_cast<long>(r) : -1;
}
