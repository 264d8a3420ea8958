// The serial platform layer on POSIX: termios for the line, poll() with deadlines on the
// monotonic clock for the read and write time-outs, flock + TIOCEXCL for exclusive use,
// TIOCGSERIAL/TIOCSSERIAL for low reply latency.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "serial/platform.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace serial_platform {
namespace {

using Nanos = long long;
constexpr Nanos NANOS_PER_MS = 1000000;

Nanos Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepUntil(Nanos deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// poll() takes whole milliseconds: round up so a deadline is never cut short.
int PollTimeout(Nanos left) {
    const Nanos ms = (left + NANOS_PER_MS - 1) / NANOS_PER_MS;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

int Fd(Handle handle) {
    return static_cast<int>(handle);
}

bool IsGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// EBUSY is a tty another process holds with TIOCEXCL; EACCES and EPERM are the device node's
// rights (or a security module), which no waiting cures: the user needs to be granted access.
OpenError OpenErrorFor(int error) {
    switch (error) {
        case EBUSY:
        case EAGAIN:
            return OpenError::Busy;
        case EACCES:
        case EPERM:
            return OpenError::PermissionDenied;
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return OpenError::NotFound;
        case ENOTDIR:
        case EISDIR:
        case ENOTTY:
            return OpenError::NotSerial;
        default:
            return OpenError::Other;
    }
}

speed_t SpeedFor(std::uint32_t baud, bool* ok) {
    struct Rate {
        std::uint32_t baud;
        speed_t speed;
    };
    static const Rate rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
    };
    for (const Rate& r : rates) {
        if (r.baud == baud) {
            *ok = true;
            return r.speed;
        }
    }
    *ok = false;
    return B0;
}

}  // namespace

Handle OpenDevice(const char* name, OpenError* error) {
    *error = OpenError::None;
    if (name == nullptr || name[0] == '\0') {
        *error = OpenError::NotFound;
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = PortDevicePath(name);
    // O_NONBLOCK: an open must not wait for a modem's carrier, and all I/O is paced by poll().
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = OpenErrorFor(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (!isatty(fd)) {
        close(fd);
        *error = OpenError::NotSerial;
        return INVALID_HANDLE_VALUE;
    }
    // TIOCEXCL alone does not stop root; the lock does, and a held lock fails at once.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        *error = OpenError::Busy;
        return INVALID_HANDLE_VALUE;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        *error = OpenError::Other;
        return INVALID_HANDLE_VALUE;
    }
    return fd;
}

bool ConfigureLine(Handle handle, std::uint32_t baud) {
    bool known = false;
    const speed_t speed = SpeedFor(baud, &known);
    if (!known) {
        return false;
    }
    const int fd = Fd(handle);
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    // Every byte value passes unchanged: no line editing, no CR/LF mapping, no XON/XOFF.
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
        return false;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        return false;
    }
    // tcsetattr succeeds when any part of the request was applied: check the rate took.
    termios applied{};
    return tcgetattr(fd, &applied) == 0 && cfgetospeed(&applied) == speed &&
           (applied.c_cflag & CSIZE) == CS8 && (applied.c_cflag & PARENB) == 0;
}

void CloseDevice(Handle handle) {
    const int fd = Fd(handle);
    // The exclusive flag lives on the tty, not the descriptor; a pty keeps it while its
    // master is open, which would lock out our own next open as an ordinary user.
    ioctl(fd, TIOCNXCL);
    close(fd);  // releases the lock; written bytes are not discarded
}

void PurgeInput(Handle handle) {
    tcflush(Fd(handle), TCIFLUSH);
}

// Only the input side is ever flushed: on a pty, TCOFLUSH also throws away what the peer has
// not read yet, an ACK written just before included. A pty reports nothing pending.
std::uint32_t PendingOutput(Handle handle) {
    int pending = 0;
    if (ioctl(Fd(handle), TIOCOUTQ, &pending) != 0 || pending < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(pending);
}

bool DrainBeforePurge() {
    return true;
}

// ASYNC_LOW_LATENCY is one of the flags a user may change on a port they may open, without
// root, as long as nothing else of the serial settings changes: so the settings are read, the
// one flag set, and written back. A pty or a driver without the setting fails TIOCGSERIAL
// (ENOTTY, EINVAL); some drivers accept TIOCSSERIAL and keep nothing, hence the second look.
LowLatency RequestLowLatency(Handle handle) {
    const int fd = Fd(handle);
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) {
        return LowLatency::NotTaken;
    }
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) {
        return LowLatency::AlreadyOn;
    }
    info.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &info) != 0) {
        return LowLatency::NotTaken;
    }
    serial_struct now{};
    if (ioctl(fd, TIOCGSERIAL, &now) != 0 || (now.flags & ASYNC_LOW_LATENCY) == 0) {
        return LowLatency::NotTaken;
    }
    return LowLatency::Taken;
}

// The flag lives with the port, not the descriptor: left on, it would outlast our use.
void RestoreLatency(Handle handle) {
    const int fd = Fd(handle);
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) != 0) {
        info.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &info);
    }
}

IoResult Read(Handle handle, std::uint8_t* dst, std::uint32_t k, std::uint32_t intervalMs,
              std::uint32_t totalMs) {
    IoResult result;
    const int fd = Fd(handle);
    const Nanos totalDeadline = Now() + static_cast<Nanos>(totalMs) * NANOS_PER_MS;
    Nanos lastByteAt = 0;
    bool looked = false;
    while (result.count < k) {
        const Nanos now = Now();
        Nanos deadline = totalDeadline;
        if (result.count > 0) {
            const Nanos intervalDeadline =
                lastByteAt + static_cast<Nanos>(intervalMs) * NANOS_PER_MS;
            if (intervalDeadline < deadline) {
                deadline = intervalDeadline;
            }
        }
        // The line is looked at once however late this thread runs: a busy machine may hold it
        // up past its deadline, and bytes that arrived meanwhile are there to be read.
        if (now >= deadline && looked) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, now >= deadline ? 0 : PollTimeout(deadline - now));
        looked = true;
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.gone = true;
            break;
        }
        if (ready == 0) {
            continue;
        }
        if ((p.revents & POLLIN) != 0) {
            const ssize_t n = read(fd, dst + result.count, k - result.count);
            if (n > 0) {
                result.count += static_cast<std::uint32_t>(n);
                lastByteAt = Now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // A readable descriptor that reads 0 bytes, or EIO/ENXIO/ENODEV: the port is gone.
            result.gone = true;
            break;
        }
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            result.gone = true;
            break;
        }
    }
    // A dead port is "no data", but it answers poll() at once: sleep out the time-out so a
    // caller's wait loop is paced exactly as on a silent line.
    if (result.gone && result.count == 0) {
        SleepUntil(totalDeadline);
    }
    return result;
}

IoResult Write(Handle handle, const std::uint8_t* src, std::uint32_t k, std::uint32_t totalMs) {
    IoResult result;
    const int fd = Fd(handle);
    const Nanos deadline = Now() + static_cast<Nanos>(totalMs) * NANOS_PER_MS;
    while (result.count < k) {
        const ssize_t n = write(fd, src + result.count, k - result.count);
        if (n > 0) {
            result.count += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            const Nanos now = Now();
            if (now >= deadline) {
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, PollTimeout(deadline - now));
            if (ready < 0 && errno != EINTR) {
                result.gone = true;
                break;
            }
            if (ready > 0 && (p.revents & POLLOUT) == 0 &&
                (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                result.gone = true;
                break;
            }
            continue;
        }
        result.gone = n == 0 || IsGoneError(errno);
        break;
    }
    return result;
}

std::uint32_t TickCount() {
    // Milliseconds on the monotonic clock; truncation to 32 bits is the wrap of the counter.
    return static_cast<std::uint32_t>(Now() / NANOS_PER_MS);
}

}  // namespace serial_platform
