// What the station needs of the system beyond its serial ports and its image, with no platform
// type in sight: stop requests from the console, writes to a closed pipe, whether the output is a
// terminal, whether a port still exists, the machine's name, and a log file appended to and
// synced line by line. One implementation per system: cli/posix/, cli/win32/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cli::station_platform {

// Stop requests from the console (Ctrl-C, Ctrl-Break, the terminal closing, the system's request
// to end the program): each calls onStop on a thread of the watcher's own, with the number of
// requests so far (1, 2, ...). Made before the station's threads start, ended after they have.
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

// A write that cannot be done fails with an error instead of ending the program: to a pipe whose
// reader has gone (`station | tee log` stopped with Ctrl-C ends tee too), or past the size a file
// may have.
void IgnoreWriteSignals();

// Whether standard output is a terminal that takes the status lines' cursor movements.
bool StdoutIsTerminal();

// The machine's name, for the records; empty when the system does not say.
std::string HostName();

// Whether the port's device is there at all (a pulled adapter's is not).
bool PortExists(const std::string& name);

// A regular file opened for appending, never truncated but for an unfinished last line; each
// Append is on disk when it returns.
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
    // An unfinished last line (a run that died while writing it) is cut from the file and its
    // bytes given back; nothing when the file ends with a line's end. A tail longer than limit
    // bytes is no record of ours: false with a reason, and the file is left as it is.
    bool TakeUnfinishedLine(std::size_t limit, std::string* line, std::string* error);
    // Appends the bytes and syncs them to disk. False with a reason; some of the bytes may be
    // in the file then (a disk that filled up).
    bool Append(const std::string& bytes, std::string* error);

  private:
    std::intptr_t m_handle = -1;
    std::string m_path;
};

}  // namespace cli::station_platform
