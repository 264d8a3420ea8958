// What the station needs of the system beyond its serial ports, with no platform type in sight:
// stop requests from the console, the image file's identity, whether the output is a terminal,
// whether a port still exists, and a log file appended to and synced line by line. One
// implementation per system: cli/posix/, cli/win32/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cli::station_platform {

// Stop requests from the console (Ctrl-C, and the system's request to end the program): each
// calls onStop on a thread of the watcher's own, with the number of requests so far (1, 2, ...).
// Made before the station's threads start, ended after they have.
class StopRequests {
  public:
    explicit StopRequests(std::function<void(int count)> onStop);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// What identifies a file's content on disk, so that a change during a run is noticed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// False when the file cannot be looked at.
bool IdentityOf(const std::string& path, FileIdentity* identity);

bool StdoutIsTerminal();

// Whether the port's device is there at all (a pulled adapter's is not).
bool PortExists(const std::string& name);

// A regular file opened for appending, never truncated; each Append is on disk when it returns.
class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creates) path for appending, without waiting on anything: a path that names no
    // regular file is refused. False with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const;
    // The file's last byte, '\n' for an empty file; false when it cannot be read.
    bool LastByte(char* byte, std::string* error);
    // Appends the bytes and syncs them to disk. False with a reason.
    bool Append(const std::string& bytes, std::string* error);

  private:
    std::intptr_t m_handle = -1;
    std::string m_path;
};

}  // namespace cli::station_platform
