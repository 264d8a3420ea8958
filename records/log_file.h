// A record log's file: a regular file opened for appending and never truncated but for an
// unfinished last line; each Append is on disk when it returns. One implementation per system:
// records/posix/, records/win32/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace records {

class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creates) path for appending, without waiting on anything: a path that names no
    // regular file (a FIFO, a folder, a device) is refused at once. False with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const;
    const std::string& Path() const { return m_path; }

    // The file's size now.
    bool Size(std::uint64_t* size, std::string* error);
    // n bytes from offset, all of them or false with a reason.
    bool ReadAt(std::uint64_t offset, char* data, std::size_t n, std::string* error);
    // The room left on the file's disk for it, in bytes (as much as it may take when the system
    // does not say).
    bool FreeBytes(std::uint64_t* bytes, std::string* error);
    // Cuts the file to size bytes and syncs it.
    bool Truncate(std::uint64_t size, std::string* error);
    // Appends the bytes and syncs them to disk. False with a reason; *written (when given) then
    // says how many of the bytes are in the file at its end (a disk that filled up part way).
    bool Append(const std::string& bytes, std::string* error, std::size_t* written = nullptr);

  private:
    std::intptr_t m_handle = -1;
    std::string m_path;
};

}  // namespace records
