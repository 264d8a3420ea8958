// The station's platform part on POSIX: signals taken by a thread of their own, isatty, the
// port's device node, gethostname, and a log file appended with write and fsync.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/station_platform.h"
#include "serial/port_list.h"

namespace cli::station_platform {

struct StopRequests::Impl {
    std::atomic<bool> done{false};
    std::thread thread;
};

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) are taken by a thread of their own: they are
// blocked here, before the station's threads start, and every thread made afterwards inherits
// the mask.
StopRequests::StopRequests(std::function<void(int)> onStop) : m_impl(std::make_unique<Impl>()) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_impl->thread = std::thread([impl = m_impl.get(), signals, onStop = std::move(onStop)] {
        const timespec tick{0, 100 * 1000 * 1000};
        int count = 0;
        while (!impl->done) {
            const int sig = sigtimedwait(&signals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                onStop(++count);
            }
        }
    });
}

StopRequests::~StopRequests() {
    m_impl->done = true;
    m_impl->thread.join();
}

void IgnoreWriteSignals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

bool PortExists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(PortDevicePath(name), ec);
}

namespace {

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

bool WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

LogFile::~LogFile() {
    if (IsOpen()) {
        ::close(Fd(m_handle));
    }
}

bool LogFile::IsOpen() const {
    return m_handle >= 0;
}

bool LogFile::Open(const std::string& path, std::string* error) {
    // O_NONBLOCK: a FIFO would otherwise hold the open until a reader came.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    const int openError = errno;
    struct stat st {};
    // A FIFO without a reader does not open at all; it is refused as what it is, like one that
    // opened.
    const bool regular = fd >= 0 ? ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                                 : ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    if (fd < 0 || !regular) {
        *error = "cannot open the log " + path +
                 " for appending: " + (regular ? std::strerror(openError) : "not a regular file");
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // Writes to a regular file never wait anyway; the flag only mattered for the open.
    ::fcntl(fd, F_SETFL, O_APPEND);
    m_handle = fd;
    m_path = path;
    return true;
}

bool LogFile::TakeUnfinishedLine(std::size_t limit, std::string* line, std::string* error) {
    line->clear();
    struct stat st {};
    if (::fstat(Fd(m_handle), &st) != 0) {
        *error = "cannot read the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    // The descriptor is for appending only: a second one reads the tail.
    const int rd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (rd < 0) {
        *error = "cannot read the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    const off_t size = st.st_size;
    off_t start = size;
    std::string tail;
    char chunk[4096];
    bool ended = false;
    while (start > 0 && !ended && tail.size() <= limit) {
        const off_t from = start > static_cast<off_t>(sizeof chunk) ? start - sizeof chunk : 0;
        const ssize_t n = ::pread(rd, chunk, static_cast<std::size_t>(start - from), from);
        if (n != start - from) {
            ::close(rd);
            *error = "cannot read the log " + m_path;
            return false;
        }
        std::string piece(chunk, static_cast<std::size_t>(n));
        const std::size_t newline = piece.rfind('\n');
        if (newline != std::string::npos) {
            piece.erase(0, newline + 1);
            ended = true;
        }
        tail.insert(0, piece);
        start = from + (ended ? static_cast<off_t>(newline + 1) : 0);
    }
    ::close(rd);
    if (tail.empty()) {
        return true;
    }
    if (tail.size() > limit) {
        *error = "the log " + m_path + " ends with more than " + std::to_string(limit) +
                 " bytes that are no line of a record log";
        return false;
    }
    if (::ftruncate(Fd(m_handle), start) != 0 || ::fsync(Fd(m_handle)) != 0) {
        *error = "cannot write the log " + m_path + ": " + std::strerror(errno);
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
    if (!WriteAll(Fd(m_handle), bytes.data(), bytes.size()) || ::fsync(Fd(m_handle)) != 0) {
        *error = std::string("cannot write the log: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace cli::station_platform
