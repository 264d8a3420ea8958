// What the station needs of the system beyond its serial ports, its image and its records, with
// no platform type in sight: stop requests from the console, writes to a closed pipe, whether the
// output is a terminal, and the machine's name. One implementation per system: station/posix/,
// station/win32/.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace station::platform {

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

}  // namespace station::platform
