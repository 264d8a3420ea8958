/*
 * Test helpers built around a pseudo-terminal whose master end is held here while code under test
 * opens the slave "pts/N" as a serial port. FakeDevice runs a thread on that master: it writes a
 * beat each period and collects what the host writes into a buffer, which Received reads under the
 * same mutex. PortHeld keeps a node open with an exclusive flock, as a competing program would.
 * RecordingObserver turns each port callback into one text line stamped with the number of
 * CountingTicks calls made so far. Every deadline here is measured with NowMs on the steady clock.
 */
#include "tests/serial/pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

// Atomic so calls from any thread are counted.
std::atomic<std::uint32_t> g_tickCalls{0};

// Uppercase, space-separated and with no leading space, so {0x53, 0x59, 0x4E} gives "53 59 4E" and
// n = 0 gives "". part holds " XX" plus its terminator.
std::string Hex(const std::uint8_t* bytes, std::uint32_t n) {
    std::string text;
    char part[4];
    for (std::uint32_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += part;
    }
    return text;
}

}  // namespace

PtyPair::PtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    const char* slave = ptsname(m_master);
    // Drops the leading "/dev/", so "/dev/pts/3" becomes "pts/3".
    m_name = std::string(slave).substr(5);
    // With a non-blocking master, a full or empty buffer makes the write and read calls return at
    // once; the loops then poll instead of hanging.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Raw from the start, so bytes written before the port is opened are not echoed back.
    termios t{};
    tcgetattr(m_master, &t);
    cfmakeraw(&t);
    tcsetattr(m_master, TCSANOW, &t);
}

PtyPair::~PtyPair() {
    CloseMaster();
}

void PtyPair::CloseMaster() {
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
}

// Keeps writing until every byte is taken. A short or refused write waits up to 10 ms for room
// before trying again, with no overall time limit.
void PtyPair::Write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

Bytes PtyPair::Read(std::size_t n, int timeoutMs) {
    Bytes out;
    // The deadline is fixed once and each poll gets only what is left of it, so the call returns
    // fewer than n bytes on time-out. Each read is capped at the bytes still wanted, so it never
    // returns more than n.
    const long long deadline = NowMs() + timeoutMs;
    while (out.size() < n) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            break;
        }
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        std::uint8_t buffer[512];
        const ssize_t got = read(m_master, buffer, std::min(sizeof buffer, n - out.size()));
        if (got > 0) {
            out.insert(out.end(), buffer, buffer + got);
        } else {
            // No slave open (EIO): nothing more to come for now.
            usleep(2000);
        }
    }
    return out;
}

FakeDevice::FakeDevice(PtyPair& pty, Bytes beat, int periodMs)
    : m_pty(pty), m_beat(std::move(beat)), m_periodMs(periodMs), m_thread([this] { Run(); }) {}

FakeDevice::~FakeDevice() {
    Stop();
}

// Calling it twice is harmless, because the thread is no longer joinable after the first join.
void FakeDevice::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void FakeDevice::Run() {
    const int fd = m_pty.Master();
    while (!m_stop) {
        if (!m_beat.empty()) {
            // One write, so the bytes of a beat arrive together; a full buffer drops it.
            [[maybe_unused]] const ssize_t w = write(fd, m_beat.data(), m_beat.size());
        }
        // Waits out the rest of the period while collecting host bytes, so beats stay about
        // periodMs apart however much is read. A failed read sleeps through what is left, which
        // also bounds how long Stop can take.
        const long long deadline = NowMs() + m_periodMs;
        for (long long left = m_periodMs; left > 0 && !m_stop; left = deadline - NowMs()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.insert(m_received.end(), buffer, buffer + n);
            } else {
                usleep(static_cast<useconds_t>(left) * 1000);  // no slave open: nothing to read
            }
        }
    }
}

// Returns everything collected so far, which may be more than n, or less on time-out. The lock is
// released during each 2 ms sleep so Run can append.
Bytes FakeDevice::Received(std::size_t n, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_received.size() >= n || NowMs() >= deadline) {
                return m_received;
            }
        }
        usleep(2000);
    }
}

PortHeld::PortHeld(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // LOCK_NB makes the lock fail at once, and the constructor throw, when another holder already
    // has it.
    if (m_fd < 0 || flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error("cannot hold " + path);
    }
}

PortHeld::~PortHeld() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void RecordingObserver::OnOpen(const std::string& name, std::uint32_t baud, bool ok) {
    events.push_back(
        {"open " + name + " " + std::to_string(baud) + (ok ? " ok" : " failed"), TickCalls()});
}

void RecordingObserver::OnClose() {
    events.push_back({"close", TickCalls()});
}

void RecordingObserver::OnPurge() {
    events.push_back({"purge", TickCalls()});
}

void RecordingObserver::OnWrite(const std::uint8_t* bytes, std::uint32_t n) {
    events.push_back({"> " + Hex(bytes, n), TickCalls()});
}

void RecordingObserver::OnRead(const std::uint8_t* bytes, std::uint32_t n) {
    events.push_back({"< " + Hex(bytes, n), TickCalls()});
}

void RecordingObserver::OnLowLatency(serial_platform::LowLatency answer) {
    using serial_platform::LowLatency;
    const char* said = answer == LowLatency::Taken       ? "taken"
                       : answer == LowLatency::AlreadyOn ? "already on"
                                                         : "not taken";
    events.push_back({std::string("low latency ") + said, TickCalls()});
}

std::vector<std::string> RecordingObserver::Texts() const {
    std::vector<std::string> texts;
    for (const LineEvent& e : events) {
        texts.push_back(e.text);
    }
    return texts;
}

std::vector<std::string> RecordingObserver::Opens() const {
    std::vector<std::string> opens;
    for (const LineEvent& e : events) {
        if (e.text.rfind("open ", 0) == 0) {
            // "open pts/3 4800 ok" becomes "pts/3 ok": the name runs from offset 5 to the next
            // space, and the last three characters decide ok or failed.
            const std::size_t rate = e.text.find(' ', 5);
            opens.push_back(e.text.substr(5, rate - 5) +
                            (e.text.substr(e.text.size() - 3) == " ok" ? " ok" : " failed"));
        }
    }
    return opens;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t CountingTicks() {
    g_tickCalls.fetch_add(1);
    // Truncated to 32 bits, so it wraps the way a tick counter does.
    return static_cast<std::uint32_t>(NowMs());
}

std::uint32_t TickCalls() {
    return g_tickCalls.load();
}

long long ThreadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // User and system time are added; the microsecond parts are summed before dividing by 1000.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}
