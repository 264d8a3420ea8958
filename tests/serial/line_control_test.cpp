// What CSerialPort asks of a port's driver beyond reading and writing, against a driver the test
// plays (ILineControl) on a pty: low reply latency asked for after each open and given back at
// each close, a refusal ignored, and drains that end by their bound or a stop request. Then the
// same request on a real serial port of this machine, where there is one.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "tests/serial/pty_pair.h"

namespace {

using serial_platform::Handle;
using serial_platform::LowLatency;
using namespace std::chrono_literals;

// The driver as the test plays it. Each request is recorded with the port its handle refers to
// at that moment ("request pts/3"), or "(closed)" when the handle no longer refers to a port:
// a request must come while the port is open, never after its close.
class FakeLineControl : public ILineControl {
  public:
    LowLatency RequestLowLatency(Handle handle) override {
        calls.push_back("request " + PortOf(handle));
        return answer;
    }
    void RestoreLatency(Handle handle) override { calls.push_back("restore " + PortOf(handle)); }
    std::uint32_t PendingOutput(Handle) override { return pending ? pending() : 0; }

    LowLatency answer = LowLatency::Taken;
    std::function<std::uint32_t()> pending;
    std::vector<std::string> calls;
    std::vector<const PtyPair*> ptys;  // the ports a handle may refer to

  private:
    std::string PortOf(Handle handle) const {
        struct stat fdStat {};
        if (fstat(static_cast<int>(handle), &fdStat) != 0) {
            return "(closed)";
        }
        for (const PtyPair* pty : ptys) {
            struct stat node {};
            if (stat(pty->Path().c_str(), &node) == 0 && node.st_rdev == fdStat.st_rdev) {
                return pty->Name();
            }
        }
        return "(another file)";
    }
};

class LineControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_control.ptys = {&m_pty, &m_other};
        m_port.SetLineControl(&m_control);
        m_port.SetObserver(&m_observer);
    }
    void TearDown() override { m_port.ClosePort(); }

    std::string Request(const PtyPair& pty) const { return "request " + pty.Name(); }
    std::string Restore(const PtyPair& pty) const { return "restore " + pty.Name(); }

    PtyPair m_pty;
    PtyPair m_other;
    FakeLineControl m_control;
    RecordingObserver m_observer;
    CSerialPort m_port;
};

struct LatencyCase {
    LowLatency answer;
    const char* observed;
    bool givenBack;  // switched off again when the port closes
};

// Asked once per open, on the handle the port keeps (not on the first handle of the open's
// close-and-reopen), and switched off again before the handle closes, only when this open
// switched it on. Whatever the driver answers, the port works.
TEST_F(LineControlTest, LowLatencyIsAskedForAfterEachOpenAndGivenBackAtItsClose) {
    const LatencyCase cases[] = {
        {LowLatency::Taken, "low latency taken", true},
        {LowLatency::AlreadyOn, "low latency already on", false},
        {LowLatency::NotTaken, "low latency not taken", false},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE(c.observed);
        m_control.answer = c.answer;
        m_control.calls.clear();
        m_observer.events.clear();

        ASSERT_EQ(m_port.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_OK);
        EXPECT_EQ(m_control.calls, std::vector<std::string>{Request(m_pty)});
        EXPECT_EQ(m_port.LowLatencyAnswer(), c.answer);
        m_port.WriteByte(0x42);
        EXPECT_EQ(m_pty.Read(1, 1000), Bytes{0x42});
        m_pty.Write({0x06});
        std::uint8_t b = 0;
        EXPECT_TRUE(m_port.WaitByte(1000, &b));

        // Opening another port closes this one first: given back before the next request.
        ASSERT_EQ(m_port.OpenPort(m_other.Name().c_str(), DISCOVERY_BAUD), SP_OK);
        m_port.ClosePort();
        std::vector<std::string> expected = {Request(m_pty)};
        if (c.givenBack) {
            expected.push_back(Restore(m_pty));
        }
        expected.push_back(Request(m_other));
        if (c.givenBack) {
            expected.push_back(Restore(m_other));
        }
        EXPECT_EQ(m_control.calls, expected);
        EXPECT_EQ(m_port.LowLatencyAnswer(), c.answer);  // kept after the close
        const std::vector<std::string> texts = m_observer.Texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], "open " + m_pty.Name() + " 115200 ok");
        EXPECT_EQ(texts[1], c.observed);
    }
}

// Discovery opens and closes ports in turn, and a port object may be destroyed while open:
// every port this object switched to low latency is switched back, each before its close.
TEST_F(LineControlTest, DiscoveryAndDestructionGiveEveryPortBack) {
    FakeDevice device(m_other, Bytes{BEACON});
    m_port.SetPortLister([this] {
        return std::vector<PortInfo>{{m_pty.Name(), ""}, {m_other.Name(), ""}};
    });
    ASSERT_EQ(m_port.FindDevice(BEACON, DISCOVERY_BAUD), SP_OK);
    EXPECT_EQ(m_control.calls, (std::vector<std::string>{Request(m_pty), Restore(m_pty),
                                                         Request(m_other), Restore(m_other)}));

    FakeLineControl control;
    control.ptys = {&m_pty};
    {
        CSerialPort port;
        port.SetLineControl(&control);
        ASSERT_EQ(port.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_OK);
    }
    EXPECT_EQ(control.calls, (std::vector<std::string>{Request(m_pty), Restore(m_pty)}));
}

struct DrainCase {
    const char* what;
    bool viaPurge;           // Purge() rather than Drain(recent)
    std::uint32_t recent;    // at 4800 baud, 2.08 ms each
    int pendingForMs;        // the driver reports a byte pending this long (-1: for ever)
    int stopAfterMs;         // a stop request after this long (-1: none)
    bool drained;            // what Drain returns
    long long minMs, maxMs;  // how long it took, generously
};

// A drain waits for the driver and then for the line time of the last bytes, but never longer
// than their line time plus DRAIN_MARGIN_MS, and a stop request ends it at once. A purge on
// this system drains first.
TEST_F(LineControlTest, DrainEndsWhenTheBytesHaveLeftOrAtItsBoundOrAtAStop) {
    const DrainCase cases[] = {
        {"nothing held", false, 0, 0, -1, true, 0, 40},
        // 24 bytes at 4800 baud: 50 ms on the line.
        {"the line time of the last bytes", false, 24, 0, -1, true, 45, 1000},
        {"a driver that lets go late", false, 0, 30, -1, true, 25, 1000},
        {"a driver that never lets go", false, 1, -1, -1, false, 45, 1000},
        {"a purge waits for the driver", true, 0, 30, -1, true, 25, 1000},
        // 480 bytes: a second on the line; the stop comes long before.
        {"a stop request", false, 480, -1, 40, false, 35, 600},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        m_port.SetStopFlag(&stop);
        ASSERT_EQ(m_port.OpenPort(m_pty.Name().c_str(), DISCOVERY_BAUD), SP_OK);
        const auto start = std::chrono::steady_clock::now();
        m_control.pending = [&c, start]() -> std::uint32_t {
            return c.pendingForMs < 0 || std::chrono::steady_clock::now() - start <
                                             std::chrono::milliseconds(c.pendingForMs)
                       ? 1
                       : 0;
        };
        std::thread stopper;
        if (c.stopAfterMs >= 0) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
                stop = true;
            });
        }
        bool drained = true;
        if (c.viaPurge) {
            m_port.Purge();
        } else {
            drained = m_port.Drain(c.recent);
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_EQ(drained, c.drained);
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        m_control.pending = nullptr;
        m_port.SetStopFlag(nullptr);
        m_port.ClosePort();
    }
}

// The beacon answer has left the driver and had its time on the line at 4800 baud (6.25 ms) and
// a little more, which an adapter's chip may need after its driver let go, before the port
// closes for the reopen at 115200.
TEST_F(LineControlTest, TheBeaconAnswerLeavesBeforeThePortCloses) {
    FakeDevice device(m_pty, Bytes{BEACON});
    m_port.SetPortLister([this] { return std::vector<PortInfo>{{m_pty.Name(), ""}}; });
    ASSERT_EQ(m_port.FindDevice(BEACON, DISCOVERY_BAUD), SP_OK);
    EXPECT_EQ(device.Received(3, 1000), (Bytes{0xFE, 0xFE, 0xFE}));

    const std::vector<LineEvent>& events = m_observer.events;
    auto firstAnswer = events.end();
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->text == "> FE" && firstAnswer == events.end()) {
            firstAnswer = it;
        }
    }
    ASSERT_NE(firstAnswer, events.end());
    ASSERT_EQ(events.back().text, "close");
    EXPECT_GE(events.back().at - firstAnswer->at, 6ms + std::chrono::milliseconds(DRAIN_SETTLE_MS));
}

// --- A real serial port ----------------------------------------------------------------------

// The first /dev/ttyS* whose driver answers TIOCGSERIAL with a UART behind it, with its flags
// read through a descriptor of the test's own; empty when there is none.
std::string RealPortAnswering(int* fd) {
    for (int i = 0; i < 8; ++i) {
        const std::string name = "ttyS" + std::to_string(i);
        const int d = open(("/dev/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (d < 0) {
            continue;
        }
        serial_struct info{};
        if (ioctl(d, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN) {
            *fd = d;
            return name;
        }
        close(d);
    }
    return {};
}

bool LowLatencyOn(int fd) {
    serial_struct info{};
    return ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) != 0;
}

TEST(RealSerialPort, LowLatencyIsOnWhileOpenAndAsBeforeAfterwards) {
    int fd = -1;
    const std::string name = RealPortAnswering(&fd);
    if (name.empty()) {
        GTEST_SKIP() << "no /dev/ttyS* here answers TIOCGSERIAL with a UART behind it";
    }
    const bool before = LowLatencyOn(fd);
    CSerialPort port;
    if (port.OpenPort(name.c_str(), CONVERSATION_BAUD) != SP_OK) {
        close(fd);
        GTEST_SKIP() << name << " does not open here (another program holds it?)";
    }
    EXPECT_EQ(port.LowLatencyAnswer(), before ? LowLatency::AlreadyOn : LowLatency::Taken);
    EXPECT_TRUE(LowLatencyOn(fd)) << name << " while open";
    port.ClosePort();
    EXPECT_EQ(LowLatencyOn(fd), before) << name << " after the close";
    close(fd);
}

}  // namespace
