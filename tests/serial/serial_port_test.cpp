// CSerialPort against pseudo-terminal pairs: the read rule, opening, purges, closing, the
// waits and a port that goes away.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "serial/port_access.h"
#include "serial/serial_port.h"
#include "serial/tick.h"
#include "tests/serial/pty_pair.h"
#include "tests/support/image_file.h"
#include "tests/support/unprivileged.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t ACK = 0x06;

// A 300 ms wait that gets nothing must last its time-out and sleep through it: n = 0 waits for
// one byte, otherwise for n bytes.
void ExpectWaitSleepsOut(CSerialPort& port, std::uint32_t n, std::uint8_t* dst, const char* why) {
    SCOPED_TRACE(n == 0 ? "WaitByte" : "WaitBytes");
    const long long start = NowMs();
    const long long cpuStart = ThreadCpuMs();
    EXPECT_FALSE(n == 0 ? port.WaitByte(300, dst) : port.WaitBytes(300, dst, n));
    const long long wall = NowMs() - start;
    const long long cpu = ThreadCpuMs() - cpuStart;
    EXPECT_GE(wall, 280);
    EXPECT_LE(wall, 1500);
    EXPECT_LE(cpu, wall / 5) << why;
}

class SerialPortTest : public ::testing::Test {
  protected:
    void TearDown() override { SetTickSource(nullptr); }

    void Open(std::uint32_t baud = CONVERSATION_BAUD) {
        ASSERT_EQ(m_port.OpenPort(m_pty.Name().c_str(), baud), SP_OK);
    }

    PtyPair m_pty;
    CSerialPort m_port;
};

// --- The read rule -------------------------------------------------------------------------

struct SilentCase {
    const char* what;
    std::uint32_t k;  // 0: ReadByte
    long long nominalMs;
};

TEST_F(SerialPortTest, ReadOnSilentLineEndsAfterItsTotalTimeOutAndLeavesDestination) {
    const SilentCase cases[] = {
        {"ReadByte", 0, 60}, {"ReadBytes 3", 3, 80}, {"ReadBytes 4", 4, 90}};
    Open();
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t dst[4] = {'w', 'x', 'y', 'z'};
        const long long start = NowMs();
        const int rc = c.k == 0 ? m_port.ReadByte(dst) : m_port.ReadBytes(dst, c.k);
        const long long elapsed = NowMs() - start;
        EXPECT_EQ(rc, SP_NO_DATA);
        EXPECT_GE(elapsed, c.nominalMs - 20);
        EXPECT_LE(elapsed, 400);
        EXPECT_EQ(Bytes(dst, dst + 4), (Bytes{'w', 'x', 'y', 'z'}));
    }
}

// A reply whose second part comes more than 50 ms after its first is judged on the first part:
// the request ends, only the first byte is written, the rest of the buffer keeps what it held.
TEST_F(SerialPortTest, ReplySplitByMoreThanIntervalDeliversFirstPartOnly) {
    for (const bool viaWait : {false, true}) {
        SCOPED_TRACE(viaWait ? "WaitBytes" : "ReadBytes");
        Open();
        std::uint8_t dst[3] = {'x', 'y', 'z'};
        m_pty.Write({'A'});
        std::thread rest([this] {
            std::this_thread::sleep_for(150ms);
            m_pty.Write({'B', 'C'});
        });
        if (viaWait) {
            EXPECT_TRUE(m_port.WaitBytes(100, dst, 3));
        } else {
            EXPECT_EQ(m_port.ReadBytes(dst, 3), SP_OK);
        }
        rest.join();
        EXPECT_EQ(Bytes(dst, dst + 3), (Bytes{'A', 'y', 'z'}));
        // The second part is not lost: the next request delivers it.
        std::uint8_t next[2] = {0, 0};
        EXPECT_TRUE(m_port.WaitBytes(1000, next, 2));
        EXPECT_EQ(Bytes(next, next + 2), (Bytes{'B', 'C'}));
        m_port.ClosePort();
    }
}

TEST_F(SerialPortTest, ReplyInsideWindowIsDeliveredWhole) {
    Open();
    std::uint8_t dst[4] = {0, 0, 0, 0};
    m_pty.Write({'D', 'A', 'T'});
    EXPECT_EQ(m_port.ReadBytes(dst, 3), SP_OK);
    EXPECT_EQ(Bytes(dst, dst + 4), (Bytes{'D', 'A', 'T', 0}));

    // Arriving while the wait is already under way.
    std::thread device([this] {
        std::this_thread::sleep_for(20ms);
        m_pty.Write({1, 2, 3, 4});
    });
    EXPECT_TRUE(m_port.WaitBytes(1000, dst, 4));
    device.join();
    EXPECT_EQ(Bytes(dst, dst + 4), (Bytes{1, 2, 3, 4}));
}

// --- Opening -------------------------------------------------------------------------------

TEST_F(SerialPortTest, BytesReceivedBeforeOpenAreGoneAfterIt) {
    m_pty.Write({'o', 'l', 'd'});  // before the first open ever
    std::this_thread::sleep_for(30ms);
    Open();
    std::uint8_t b = 0;
    EXPECT_EQ(m_port.ReadByte(&b), SP_NO_DATA);

    m_port.ClosePort();
    m_pty.Write({'s', 't', 'a', 'l', 'e'});  // between two uses
    std::this_thread::sleep_for(30ms);
    Open();
    EXPECT_EQ(m_port.ReadByte(&b), SP_NO_DATA);
    m_pty.Write({'n'});
    EXPECT_TRUE(m_port.WaitByte(1000, &b));
    EXPECT_EQ(b, 'n');
}

TEST_F(SerialPortTest, OpenSetsRawEightNoneOneAtTheCallersRate) {
    const std::pair<std::uint32_t, speed_t> rates[] = {{DISCOVERY_BAUD, B4800},
                                                       {CONVERSATION_BAUD, B115200}};
    for (const auto& [baud, speed] : rates) {
        SCOPED_TRACE(baud);
        Open(baud);
        termios t{};  // a pty master reports the slave's settings
        ASSERT_EQ(tcgetattr(m_pty.Master(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), speed);
        EXPECT_EQ(cfgetispeed(&t), speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
}

TEST_F(SerialPortTest, OpenOnAnOpenPortClosesItFirst) {
    PtyPair other;
    Open();
    EXPECT_EQ(m_port.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_OK);  // the same
    EXPECT_TRUE(m_port.IsOpen());
    m_pty.Write({0x42});
    std::uint8_t b = 0;
    EXPECT_TRUE(m_port.WaitByte(1000, &b));
    EXPECT_EQ(b, 0x42);

    EXPECT_EQ(m_port.OpenPort(other.Name().c_str(), CONVERSATION_BAUD), SP_OK);
    CSerialPort second;  // the first port is free again
    EXPECT_EQ(second.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_OK);
    second.ClosePort();
}

TEST_F(SerialPortTest, OpenFailures) {
    using serial_platform::OpenError;
    const std::string dir = MakeTempDir();
    const std::string file = dir + "/port.bin";
    std::ofstream(file) << "not a tty";
    struct Case {
        const char* what;
        std::string name;  // empty: the case's own pty
        bool held;
        std::uint32_t baud;
        int result;
        bool openAfter;
        OpenError error;  // what LastOpenError keeps
    };
    const Case cases[] = {
        {"missing port", NEVER_A_PORT, false, CONVERSATION_BAUD, SP_NO_PORT, false,
         OpenError::NotFound},
        {"busy port", "", true, CONVERSATION_BAUD, SP_NO_PORT, false, OpenError::Busy},
        {"rate 0, existing port stays open", "", false, 0, SP_BAD_BAUD, true, OpenError::None},
        {"rate 0, missing port", NEVER_A_PORT, false, 0, SP_BAD_BAUD, false, OpenError::NotFound},
        {"rate the system cannot set", "", false, 12345, SP_BAD_BAUD, false, OpenError::Other},
        {"a character device that is no tty", "/dev/null", false, CONVERSATION_BAUD, SP_NO_PORT,
         false, OpenError::NotSerial},
        {"a regular file", file, false, CONVERSATION_BAUD, SP_NO_PORT, false, OpenError::NotSerial},
        {"a directory", dir, false, CONVERSATION_BAUD, SP_NO_PORT, false, OpenError::NotSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        const std::string name = c.name.empty() ? pty.Name() : c.name;
        std::unique_ptr<PortHeld> holder;
        if (c.held) {
            holder = std::make_unique<PortHeld>(pty.Path());
        }
        CSerialPort port;
        ASSERT_EQ(port.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_OK);
        EXPECT_EQ(port.LastOpenError(), OpenError::None);
        const long long start = NowMs();
        EXPECT_EQ(port.OpenPort(name.c_str(), c.baud), c.result);
        EXPECT_LE(NowMs() - start, 400);  // fails at once, nothing waits
        EXPECT_EQ(port.LastOpenError(), c.error);
        EXPECT_EQ(port.IsOpen(), c.openAfter);
        EXPECT_EQ(port.m_hComm != INVALID_HANDLE_VALUE, c.openAfter);
        // The port open before is closed in every case.
        CSerialPort other;
        EXPECT_EQ(other.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_OK);
        other.ClosePort();
        if (c.openAfter) {
            CSerialPort third;  // still held by `port` until it closes
            EXPECT_EQ(third.OpenPort(name.c_str(), CONVERSATION_BAUD), SP_NO_PORT);
            EXPECT_EQ(third.LastOpenError(), OpenError::Busy);
            port.ClosePort();
            EXPECT_FALSE(port.IsOpen());
            EXPECT_EQ(third.OpenPort(name.c_str(), CONVERSATION_BAUD), SP_OK);
        }
    }
}

// A port whose node this user may not open is refused for permission, never called busy, and
// the words name the way out: the group read from the node, the user's own name.
TEST_F(SerialPortTest, PermissionDeniedIsKeptAndExplained) {
    using serial_platform::OpenError;
    ASSERT_TRUE(RefuseNode(m_pty.Path(), "dialout"));
    const std::string path = m_pty.Path();
    const std::string name = m_pty.Name();
    const bool root = geteuid() == 0;
    EXPECT_TRUE(RunUnprivileged([&] {
        CSerialPort port;
        const int result = port.OpenPort(name.c_str(), CONVERSATION_BAUD);
        const std::string words = DescribeOpenError(name, port.LastOpenError());
        // As root the node belongs to root:dialout 0660; otherwise it is 0000 to its owner.
        const std::string expected =
            root ? "permission denied on " + path +
                       ": add your user to the group that owns it (sudo usermod -aG dialout " +
                       UnprivilegedUserName() + "), then log in again"
                 : "permission denied on " + path + " (" + NodeRights(PortNodeOf(name)) +
                       "): ask for read and write access to it";
        const bool ok = result == SP_NO_PORT && !port.IsOpen() &&
                        port.LastOpenError() == OpenError::PermissionDenied &&
                        PortAccess(name) == OpenError::PermissionDenied && words == expected;
        if (!ok) {
            std::fprintf(stderr, "result %d, error %d, access %d, words \"%s\"\n", result,
                         static_cast<int>(port.LastOpenError()), static_cast<int>(PortAccess(name)),
                         words.c_str());
        }
        return ok;
    }));
    // Whoever may open it is told so, and a missing node is missing.
    if (root) {
        EXPECT_EQ(PortAccess(name), OpenError::None);
    }
    EXPECT_EQ(PortAccess(NEVER_A_PORT), OpenError::NotFound);
}

TEST_F(SerialPortTest, BusyPortNamesItsHolder) {
    EXPECT_EQ(PortHolder(m_pty.Name()), "");
    PortHeld holder(m_pty.Path());
    EXPECT_EQ(m_port.OpenPort(m_pty.Name().c_str(), CONVERSATION_BAUD), SP_NO_PORT);
    const std::string who = PortHolder(m_pty.Name());
    EXPECT_NE(who.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << who;
    EXPECT_EQ(DescribeOpenError(m_pty.Name(), m_port.LastOpenError()),
              "port " + m_pty.Name() + " is busy (held by " + who + ")");
}

// --- Writing, purging, closing -------------------------------------------------------------

TEST_F(SerialPortTest, BytesWrittenJustBeforeCloseReachThePeer) {
    Open();
    Bytes block(128);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 7);
    }
    EXPECT_EQ(m_port.WriteByte(0x5A), SP_OK);
    EXPECT_EQ(m_port.WriteBytes(block.data(), 128), 128);
    m_port.ClosePort();
    EXPECT_FALSE(m_port.IsOpen());
    Bytes expected{0x5A};
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(m_pty.Read(expected.size(), 1000), expected);
}

// The beacon answer goes out right before the reopen at the conversation's rate: the purge of
// the reopen must not take it back from a peer that has not read it yet.
TEST_F(SerialPortTest, ReopenKeepsBytesThePeerHasNotReadYet) {
    Open(DISCOVERY_BAUD);
    for (int i = 0; i < 3; ++i) {
        m_port.WriteByte(BEACON_ANSWER);
    }
    m_port.ClosePort();
    Open(CONVERSATION_BAUD);
    EXPECT_EQ(m_pty.Read(3, 1000), (Bytes{0xFE, 0xFE, 0xFE}));
}

TEST_F(SerialPortTest, PurgeKeepsAnAckJustWrittenAndDropsPendingInput) {
    Open();
    m_pty.Write({'j', 'u', 'n', 'k'});
    std::this_thread::sleep_for(30ms);
    m_port.WriteByte(ACK);
    m_port.Purge();
    EXPECT_EQ(m_pty.Read(1, 1000), (Bytes{ACK}));
    std::uint8_t b = 0;
    EXPECT_EQ(m_port.ReadByte(&b), SP_NO_DATA);
}

TEST_F(SerialPortTest, EveryByteValuePassesUnchangedBothWays) {
    Open();
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(m_port.WriteBytes(all.data(), 128), 128);
    EXPECT_EQ(m_port.WriteBytes(all.data() + 128, 128), 128);
    EXPECT_EQ(m_pty.Read(256, 2000), all);

    m_pty.Write(all);
    Bytes got;
    std::uint8_t b = 0;
    while (got.size() < all.size() && m_port.WaitByte(1000, &b)) {
        got.push_back(b);
    }
    EXPECT_EQ(got, all);
}

// --- Waits ---------------------------------------------------------------------------------

TEST_F(SerialPortTest, ClosedObjectFailsAtOnceAndWaitsWithoutBurningTheProcessor) {
    std::uint8_t dst[4] = {0, 0, 0, 0};
    m_port.ClosePort();  // on a closed object: nothing happens
    EXPECT_EQ(m_port.m_hComm, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_port.ReadByte(dst), SP_NO_PORT);
    EXPECT_EQ(m_port.ReadBytes(dst, 3), SP_NO_PORT);
    EXPECT_EQ(m_port.WriteByte(1), SP_NO_PORT);
    EXPECT_EQ(m_port.WriteBytes(dst, 4), SP_NO_PORT);

    for (const std::uint32_t n : {0u, 3u}) {
        ExpectWaitSleepsOut(m_port, n, dst, "a wait on a closed port must sleep, not spin");
    }
}

TEST_F(SerialPortTest, WaitWithZeroTimeOutReadsNothing) {
    Open();
    m_pty.Write({0x77});
    std::this_thread::sleep_for(30ms);
    std::uint8_t b = 0;
    EXPECT_FALSE(m_port.WaitByte(0, &b));
    EXPECT_FALSE(m_port.WaitBytes(0, &b, 1));
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(m_port.WaitByte(1000, &b));  // still there
    EXPECT_EQ(b, 0x77);
}

// A busy machine may hold the waiting thread up for longer than its wait. A reply that is there
// by then counts: the port is looked at once, however late. (Each tick read here is 150 ms after
// the one before, as if the thread were held up between any two looks at the clock.)
std::atomic<std::uint32_t> g_heldUpTicks{0};
std::uint32_t HeldUpTicks() {
    return g_heldUpTicks += 150;
}

TEST_F(SerialPortTest, ThreadHeldUpPastItsWaitStillTakesTheReplyThere) {
    Open();
    for (const std::uint32_t n : {0u, 3u}) {
        SCOPED_TRACE(n == 0 ? "WaitByte" : "WaitBytes");
        m_pty.Write({'S', 'Y', 'N'});
        std::this_thread::sleep_for(30ms);
        SetTickSource(HeldUpTicks);
        std::uint8_t got[3] = {};
        EXPECT_TRUE(n == 0 ? m_port.WaitByte(100, got) : m_port.WaitBytes(100, got, n));
        EXPECT_EQ(got[0], 'S');
        SetTickSource(nullptr);
        m_port.Purge();
    }
    // A silent line still ends the wait after that one look.
    SetTickSource(HeldUpTicks);
    std::uint8_t b = 0;
    EXPECT_FALSE(m_port.WaitByte(100, &b));
}

// The platform's read looks at the line once even when its time is already up.
TEST_F(SerialPortTest, ReadWhoseTimeIsUpStillTakesWhatArrived) {
    Open();
    m_pty.Write({0x06, 0x15});
    std::this_thread::sleep_for(30ms);
    std::uint8_t got[2] = {};
    const serial_platform::IoResult r =
        serial_platform::Read(m_port.m_hComm, got, 2, serial_platform::READ_INTERVAL_MS, 0);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(got[0], 0x06);
    EXPECT_EQ(got[1], 0x15);
}

// Ticks on the monotonic clock, shifted so that the counter wraps 50 ms after the first call.
std::atomic<long long> g_wrapOrigin{0};
std::uint32_t TicksNearWrap() {
    const long long now = NowMs();
    long long origin = 0;
    if (g_wrapOrigin.compare_exchange_strong(origin, now)) {
        origin = now;
    }
    return static_cast<std::uint32_t>(0xFFFFFFFFu - 50u + static_cast<std::uint32_t>(now - origin));
}

TEST_F(SerialPortTest, WaitAcrossTheTickWrapEndsAfterItsTimeOut) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open silent port" : "closed object");
        if (open) {
            Open();
        }
        g_wrapOrigin = 0;
        SetTickSource(TicksNearWrap);
        std::uint8_t b = 0;
        const long long start = NowMs();
        EXPECT_FALSE(m_port.WaitByte(300, &b));
        const long long wall = NowMs() - start;
        SetTickSource(nullptr);
        EXPECT_GE(wall, 280);   // the wrap did not end it early
        EXPECT_LE(wall, 1500);  // nor stretch it
    }
}

TEST_F(SerialPortTest, StopFlagEndsWaitsAtOnce) {
    std::atomic<bool> stop{true};
    m_port.SetStopFlag(&stop);
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open port" : "closed object");
        if (open) {
            Open();
        }
        std::uint8_t b = 0;
        const long long start = NowMs();
        EXPECT_FALSE(m_port.WaitByte(5000, &b));
        EXPECT_FALSE(m_port.WaitBytes(5000, &b, 1));
        EXPECT_LE(NowMs() - start, 1000);
    }
    // Discovery gives up before probing anything.
    PtyPair device;
    FakeDevice fake(device, Bytes{BEACON});
    m_port.SetPortLister([&device] { return std::vector<PortInfo>{{device.Name(), ""}}; });
    EXPECT_EQ(m_port.FindDevice(BEACON, DISCOVERY_BAUD), SP_NO_PORT);
    EXPECT_EQ(fake.Received(1, 100), Bytes{});
    EXPECT_STREQ(m_port.m_selectedPort, "");
}

TEST_F(SerialPortTest, PortThatGoesAwayEndsWaitsByTheirTimeOutWithoutSpinning) {
    Open();
    EXPECT_FALSE(m_port.PortGone());
    m_pty.CloseMaster();
    for (const std::uint32_t n : {0u, 4u}) {
        std::uint8_t dst[4] = {0, 0, 0, 0};
        ExpectWaitSleepsOut(m_port, n, dst, "a dead port must not make the wait spin");
        EXPECT_TRUE(m_port.PortGone());
    }
    m_port.WriteByte(1);  // returns; the result is never examined
    m_port.Purge();
    m_port.ClosePort();
    EXPECT_FALSE(m_port.IsOpen());
}

// --- The observer --------------------------------------------------------------------------

TEST_F(SerialPortTest, ObserverSeesOpensClosesPurgesAndEveryByte) {
    RecordingObserver observer;
    m_port.SetObserver(&observer);
    Open(DISCOVERY_BAUD);
    const std::uint8_t three[3] = {'S', 'Y', 'N'};
    m_port.WriteBytes(three, 3);
    m_port.WriteByte(ACK);
    m_pty.Write({0xFD, 0x00});
    std::uint8_t dst[2] = {0, 0};
    EXPECT_TRUE(m_port.WaitBytes(1000, dst, 2));
    m_port.Purge();
    m_port.ClosePort();
    m_port.ClosePort();  // nothing was open: no event
    EXPECT_EQ(m_port.OpenPort(NEVER_A_PORT, CONVERSATION_BAUD), SP_NO_PORT);
    m_port.SetObserver(nullptr);

    // A pty has no latency timer: its driver does not take the request, and says so.
    const std::string open = "open " + m_pty.Name() + " 4800 ok";
    EXPECT_EQ(observer.Texts(),
              (std::vector<std::string>{open, "low latency not taken", "> 53 59 4E", "> 06",
                                        "< FD 00", "purge", "close",
                                        std::string("open ") + NEVER_A_PORT + " 115200 failed"}));
}

}  // namespace
