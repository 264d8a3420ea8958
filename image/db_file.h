// The DB image file as the dialog, the download and the command line open it, and the two
// checks that decide whether a file may be selected and whether it may be downloaded.
#pragma once

#include <cstdint>
#include <string>

// A DB file opened read-only and exclusively. Only a regular file opens; a directory, a FIFO
// or a device named like an image counts as "cannot be opened", at once. The file is never
// written. The platform part lives in image/posix/ and image/win32/.
class DbFile {
  public:
    DbFile() = default;
    ~DbFile();
    DbFile(const DbFile&) = delete;
    DbFile& operator=(const DbFile&) = delete;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_handle != INVALID; }

    // The length as the file system reports it (64-bit: a file too large for the image's
    // 32-bit length must not wrap into a small one). False on an error of the platform.
    bool GetLength(std::uint64_t* length) const;
    // Absolute position; false on error.
    bool Seek(std::uint64_t offset);
    // Relative to the current position; false on error or before the start.
    bool SeekCurrent(std::int64_t delta);
    // Reads up to n bytes at the current position. Returns the count (fewer at the end of the
    // file), or -1 on an error of the platform.
    long Read(void* buffer, std::uint32_t n);

  private:
    // One read request of the platform: the count (0 at the end of the file), or -1.
    long ReadSome(unsigned char* out, std::uint32_t n);

    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t m_handle = INVALID;  // platform handle: a descriptor, or a HANDLE on Windows
};

enum class CheckResult {
    Pass,
    TooShort,   // the length rule failed (also a length that does not fit 32 bits)
    BadMagic,   // the four bytes at offset 2 are not "ZOLT"
    BadStamp,   // selection only: the magic matched but the stamp is not a valid date
    ReadError,  // the platform failed while the file was open (length, seek or read)
};

// The selection check over an open file: length > 65536; magic; stamp valid.
// stampText receives StampToText of the stamp when the magic matched (empty otherwise).
struct SelectionCheck {
    CheckResult result = CheckResult::ReadError;
    std::string stampText;
};
SelectionCheck CheckForSelection(DbFile& file);

// The download check over an open file: length >= (size word + 4096) * 16; magic.
// On Pass the file is positioned at offset 0.
struct DownloadCheck {
    CheckResult result = CheckResult::ReadError;
    std::uint16_t sizeWord = 0;
    std::uint32_t length = 0;
    std::uint32_t blocks = 0;
};
DownloadCheck CheckForDownload(DbFile& file);

// A 64-bit file length as the image's unsigned 32-bit length; false when it does not fit.
bool ImageLength32(std::uint64_t length, std::uint32_t* out);
