// DbFile on Windows: CreateFileW with GENERIC_READ and share mode 0, so nothing else can open or
// change the file while it is open; only a file on a disk opens.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "image/db_file.h"
#include "image/win32/utf16.h"

namespace {

HANDLE H(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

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
    m_owner = true;
    m_pos = 0;
    return true;
}

void DbFile::ReleaseHandle() {
    ::CloseHandle(H(m_handle));
}

namespace {

std::int64_t Nanos(const LARGE_INTEGER& fileTime) {
    return fileTime.QuadPart * 100;  // 100 ns steps; the epoch does not matter for a comparison
}

}  // namespace

bool DbFile::Identity(FileIdentity* identity) const {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!IsOpen() || !GetFileInformationByHandle(H(m_handle), &info) ||
        !GetFileInformationByHandleEx(H(m_handle), FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    identity->volume = info.dwVolumeSerialNumber;
    identity->file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    identity->modifiedNs = Nanos(basic.LastWriteTime);
    identity->changedNs = Nanos(basic.ChangeTime);
    return true;
}

bool DbFile::GetLength(std::uint64_t* length) const {
    LARGE_INTEGER size{};
    if (!IsOpen() || !GetFileSizeEx(H(m_handle), &size) || size.QuadPart < 0) {
        return false;
    }
    *length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

// A read at an offset of its own: on a handle opened for synchronous I/O the system serialises
// the requests and reads each at the offset it names, so several threads share one handle.
long DbFile::ReadAt(std::uint64_t offset, unsigned char* out, std::uint32_t n) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD r = 0;
    if (ReadFile(H(m_handle), out, n, &r, &at)) {
        return static_cast<long>(r);
    }
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}
