// A small scripted host for the simulator's tests: the slave side of the pty with raw reads
// and writes, and a script of steps (send, expect, expect silence, expect the port to vanish).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Every reply window is generous: the machine is shared and noisy.
constexpr int REPLY_WINDOW_MS = 1500;

inline Bytes Text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

inline int MsSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class Host {
  public:
    explicit Host(std::string path) : m_path(std::move(path)) {}
    ~Host() { Close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Opens the slave raw 8N1 at rate (plus extra c_cflag bits to get the framing wrong) and
    // discards what the device sent before.
    bool Open(speed_t rate, tcflag_t extraCflag = 0, bool raw = true) {
        Close();
        m_fd = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) {
            return false;
        }
        termios t{};
        tcgetattr(m_fd, &t);
        if (raw) {
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
        }
        t.c_cflag |= extraCflag;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, rate);
        cfsetospeed(&t, rate);
        tcsetattr(m_fd, TCSANOW, &t);
        tcflush(m_fd, TCIFLUSH);
        return true;
    }

    void SetRate(speed_t rate) {
        termios t{};
        tcgetattr(m_fd, &t);
        cfsetispeed(&t, rate);
        cfsetospeed(&t, rate);
        tcsetattr(m_fd, TCSANOW, &t);
        tcflush(m_fd, TCIFLUSH);
    }

    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    void Write(const Bytes& bytes) {
        ASSERT_EQ(write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // When the bytes of a read came. A time is known only for bytes the host was waiting for:
    // bytes already there when it looked came at some earlier moment (the host was late to read,
    // as on a loaded machine).
    struct Arrival {
        Clock::time_point first{};
        Clock::time_point last{};
        bool firstKnown = false;
        bool lastKnown = false;
    };

    // Up to n bytes, until n have come or timeoutMs has passed; *firstMs: when the first came,
    // since the call.
    Bytes Read(std::size_t n, int timeoutMs, int* firstMs = nullptr, Arrival* arrival = nullptr) {
        Bytes got;
        const auto start = Clock::now();
        while (got.size() < n) {
            const int left = timeoutMs - MsSince(start);
            if (left < 0) {
                break;
            }
            pollfd p{m_fd, POLLIN, 0};
            const bool waiting = poll(&p, 1, 0) == 0;
            if (waiting && poll(&p, 1, left) <= 0) {
                continue;
            }
            std::uint8_t buf[512];
            const ssize_t r = read(m_fd, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) {
                const auto now = Clock::now();
                if (got.empty() && firstMs != nullptr) {
                    *firstMs = MsSince(start);
                }
                if (arrival != nullptr) {
                    if (got.empty()) {
                        arrival->first = now;
                        arrival->firstKnown = waiting;
                    }
                    arrival->last = now;
                    arrival->lastKnown = waiting;
                }
                got.insert(got.end(), buf, buf + r);
            } else if (r == 0 || errno != EAGAIN) {
                break;  // the port went away
            }
        }
        return got;
    }

    bool Quiet(int ms) { return Read(1, ms).empty(); }

    // Nothing came within ms of `since` (the host's last step): false when a byte is seen before
    // since + ms. A byte first seen after that may have come earlier while the host was late to
    // look (a loaded machine): it cannot be judged, and it stays for the next step.
    bool QuietSince(Clock::time_point since, int ms) {
        const auto until = since + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{m_fd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready > 0 && (p.revents & POLLIN) != 0) {
                return Clock::now() >= until;
            }
            if (ready > 0 || left <= 0) {
                return true;  // the window has passed, or the port went away unanswered
            }
        }
    }

    // True when the port goes away (hang-up, error, end of file) within timeoutMs.
    bool Vanishes(int timeoutMs) {
        const auto start = Clock::now();
        while (MsSince(start) < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, 50);
            if ((p.revents & (POLLHUP | POLLERR)) != 0) {
                return true;
            }
            // With VMIN = VTIME = 0 a silent line reads as 0 bytes: only an error (EIO once the
            // other side has closed) means the port went away.
            std::uint8_t b = 0;
            const ssize_t r = read(m_fd, &b, 1);
            if (r < 0 && errno != EAGAIN) {
                return true;
            }
        }
        return false;
    }

    // The search: the first byte heard at 4800 must be a beacon; answer FE FE FE and move to
    // 115200 as the host's port layer does.
    void Discover() {
        ASSERT_TRUE(Open(B4800));
        ASSERT_EQ(Read(1, REPLY_WINDOW_MS), Bytes{0xFD});
        Write({0xFE, 0xFE, 0xFE});
        SetRate(B115200);
        // A beacon the device sent while the answer was on its way may still arrive after the
        // purge: a device thread late to read the answer, or the kernel late to move the bytes
        // across the pty (its buffers are pushed by a worker thread, which a loaded machine
        // delays, and a purge does not reach bytes still on their way). The line has settled
        // once it has been quiet for many beacon intervals.
        for (int i = 0; i < 10 && !Quiet(150); ++i) {
        }
    }

    // Sends bytes and expects exactly `reply` in answer.
    void Exchange(const Bytes& send, const Bytes& reply) {
        Write(send);
        ASSERT_EQ(Read(reply.size(), REPLY_WINDOW_MS), reply);
    }

  private:
    std::string m_path;
    int m_fd = -1;
};

// One step of a script.
struct Act {
    enum Kind {
        Open,    // open at 4800 (the start of a search)
        Answer,  // FE FE FE, then 115200
        Send,
        Expect,  // exactly these bytes, the first of them not before `ms`
        Quiet,   // nothing for `ms`
        Vanish,  // the port goes away
    } kind;
    Bytes bytes;
    int ms = 0;
};

inline Act OpenAt4800() {
    return {Act::Open, {}, 0};
}
inline Act AnswerBeacon() {
    return {Act::Answer, {}, 0};
}
inline Act Send(Bytes b) {
    return {Act::Send, std::move(b), 0};
}
inline Act Expect(Bytes b, int notBeforeMs = 0) {
    return {Act::Expect, std::move(b), notBeforeMs};
}
inline Act Quiet(int ms) {
    return {Act::Quiet, {}, ms};
}
inline Act Vanish() {
    return {Act::Vanish, {}, 0};
}

// An Expect with a pause wants its reply no sooner than that pause after whatever came before
// it: the bytes of the previous Expect, or the host's last write. Measured from when those
// bytes arrived, not from when this thread got round to reading again; when the host was late
// to read either side (a loaded machine), the pause cannot be judged and is not.
inline void RunScript(Host& host, const std::vector<Act>& script) {
    Clock::time_point previous = Clock::now();
    bool previousKnown = true;
    for (std::size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE("script step " + std::to_string(i));
        const Act& a = script[i];
        switch (a.kind) {
            case Act::Open:
                ASSERT_TRUE(host.Open(B4800));
                previous = Clock::now();
                previousKnown = true;
                break;
            case Act::Answer:
                host.Write({0xFE, 0xFE, 0xFE});
                host.SetRate(B115200);
                previous = Clock::now();
                previousKnown = true;
                break;
            case Act::Send:
                host.Write(a.bytes);
                previous = Clock::now();
                previousKnown = true;
                break;
            case Act::Expect: {
                Host::Arrival arrival;
                ASSERT_EQ(host.Read(a.bytes.size(), REPLY_WINDOW_MS + a.ms, nullptr, &arrival),
                          a.bytes);
                if (previousKnown && arrival.firstKnown) {
                    EXPECT_GE(arrival.first - previous, std::chrono::milliseconds(a.ms))
                        << "the reply came too soon";
                }
                previous = arrival.last;
                previousKnown = arrival.lastKnown;
                break;
            }
            case Act::Quiet:
                // Judged from the host's last step, not from when this thread got round to
                // looking; after bytes the host was late to read, it cannot be judged.
                if (previousKnown) {
                    ASSERT_TRUE(host.QuietSince(previous, a.ms)) << "the device answered";
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
                }
                break;
            case Act::Vanish:
                ASSERT_TRUE(host.Vanishes(REPLY_WINDOW_MS));
                break;
        }
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace simtest
