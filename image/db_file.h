// The DB image file as the dialog, the download and the command line open it, and the two
// checks that decide whether a file may be selected and whether it may be downloaded.
#pragma once

#include <cstdint>
#include <string>

// What identifies a file's content on disk: a file written in place, replaced, or with its
// modification time set back shows as another identity (the change time follows every change).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A DB file opened read-only and exclusively. Only a regular file opens; a directory, a FIFO
// or a device named like an image counts as "cannot be opened", at once. The file is never
// written. The platform part lives in image/posix/ and image/win32/.
class DbFile {
  public:
    DbFile() = default;
    ~DbFile();
    DbFile(const DbFile&) = delete;
    DbFile& operator=(const DbFile&) = delete;

    // Opens the file exclusively: no other DB file handle (of any program that locks) is open on
    // it at the same time.
    bool Open(const std::string& path);
    // Reads a file that another DbFile holds open, through the same handle at a position of its
    // own, so that several threads read one open file at once (the station's workers) while
    // the owner keeps every other program out. The owner must stay open while the view is;
    // closing the view leaves the handle to the owner.
    bool OpenView(const DbFile& owner);
    void Close();
    bool IsOpen() const { return m_handle != INVALID; }

    // The identity of the open file, as its handle reports it. False on an error.
    bool Identity(FileIdentity* identity) const;
    // The length as the file system reports it (64-bit: a file too large for the image's
    // 32-bit length must not wrap into a small one). False on an error of the platform.
    bool GetLength(std::uint64_t* length) const;
    // Absolute position; false when the file is not open.
    bool Seek(std::uint64_t offset);
    // Relative to the current position; false when not open or before the start.
    bool SeekCurrent(std::int64_t delta);
    // Reads up to n bytes at the current position. Returns the count (fewer at the end of the
    // file), or -1 on an error of the platform.
    long Read(void* buffer, std::uint32_t n);

  private:
    // One read request of the platform at an offset, leaving any other reader's position
    // alone: the count (0 at the end of the file), or -1.
    long ReadAt(std::uint64_t offset, unsigned char* out, std::uint32_t n);
    void ReleaseHandle();

    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t m_handle = INVALID;  // platform handle: a descriptor, or a HANDLE on Windows
    bool m_owner = false;              // false for a view of another's handle
    std::uint64_t m_pos = 0;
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
