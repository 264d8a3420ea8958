// The station's platform part on POSIX: signals taken by a thread of their own, stat, isatty,
// the port's device node, and a log file appended with write and fsync.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Ctrl-C and SIGTERM are taken by a thread of their own: they are blocked here, before the
// station's threads start, and every thread made afterwards inherits the mask.
StopRequests::StopRequests(std::function<void(int)> onStop) : m_impl(std::make_unique<Impl>()) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_impl->thread = std::thread([impl = m_impl.get(), signals, onStop = std::move(onStop)] {
        const timespec tick{0, 100 * 1000 * 1000};
        int count = 0;
        while (!impl->done) {
            const int sig = sigtimedwait(&signals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                onStop(++count);
            }
        }
    });
}

StopRequests::~StopRequests() {
    m_impl->done = true;
    m_impl->thread.join();
}

bool IdentityOf(const std::string& path, FileIdentity* identity) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    identity->device = static_cast<std::uint64_t>(st.st_dev);
    identity->file = static_cast<std::uint64_t>(st.st_ino);
    identity->size = static_cast<std::uint64_t>(st.st_size);
    identity->modifiedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot open the log " + path +
                 " for appending: " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    m_handle = fd;
    m_path = path;
    return true;
}

bool LogFile::LastByte(char* byte, std::string* error) {
    struct stat st {};
    if (::fstat(Fd(m_handle), &st) != 0) {
        *error = "cannot read the log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    *byte = '\n';
    if (st.st_size == 0) {
        return true;
    }
    // The descriptor is for appending only: a second one reads.
    const int rd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (rd >= 0) {
        if (::pread(rd, byte, 1, st.st_size - 1) != 1) {
            *byte = '\n';
        }
        ::close(rd);
    }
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
