// FindDevice against pseudo-terminal pairs with an injected port list: a device beaconing
// 0xFD every 20 ms on one pty master, silent ports on others.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "serial/serial_port.h"
#include "serial/tick.h"
#include "tests/serial/pty_pair.h"

namespace {

const Bytes BEACON_BEAT{BEACON};
const Bytes ANSWER{BEACON_ANSWER, BEACON_ANSWER, BEACON_ANSWER};

class FindDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_port.SetObserver(&m_observer);
        m_port.SetPortLister([this] { return m_list; });
    }
    void TearDown() override {
        m_port.ClosePort();
        SetTickSource(nullptr);
    }

    void List(const std::vector<const PtyPair*>& ptys) {
        m_list.clear();
        for (const PtyPair* pty : ptys) {
            m_list.push_back({pty->Name(), ""});
        }
    }
    std::vector<std::string> Opens(const std::vector<std::pair<const PtyPair*, bool>>& opens) {
        std::vector<std::string> texts;
        for (const auto& [pty, ok] : opens) {
            texts.push_back(pty->Name() + (ok ? " ok" : " failed"));
        }
        return texts;
    }
    int Find() { return m_port.FindDevice(BEACON, DISCOVERY_BAUD); }

    std::vector<PortInfo> m_list;
    RecordingObserver m_observer;
    CSerialPort m_port;
};

TEST_F(FindDeviceTest, DeviceOnSecondOfThreePortsIsFoundAnsweredAndRemembered) {
    PtyPair silent1, device, silent2;
    FakeDevice fake(device, BEACON_BEAT);
    List({&silent1, &device, &silent2});

    ASSERT_EQ(Find(), SP_OK);
    EXPECT_STREQ(m_port.m_selectedPort, device.Name().c_str());
    EXPECT_FALSE(m_port.IsOpen());
    EXPECT_EQ(fake.Received(3, 1000), ANSWER);
    EXPECT_EQ(m_observer.Opens(), Opens({{&silent1, true}, {&device, true}}));
    EXPECT_EQ(m_observer.Texts().back(), "close");
    EXPECT_STREQ(m_port.m_portNames[0], silent1.Name().c_str());
    EXPECT_STREQ(m_port.m_portNames[1], device.Name().c_str());
    EXPECT_STREQ(m_port.m_portNames[2], silent2.Name().c_str());

    // The next search lists the ports again and probes only the remembered one.
    m_observer.events.clear();
    std::strcpy(m_port.m_portNames[2], "stale");
    ASSERT_EQ(Find(), SP_OK);
    EXPECT_EQ(m_observer.Opens(), Opens({{&device, true}}));
    EXPECT_STREQ(m_port.m_portNames[2], silent2.Name().c_str());
    EXPECT_EQ(fake.Received(6, 1000), (Bytes{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}));
}

TEST_F(FindDeviceTest, DeviceMovedIsFoundByTheScanAfterTheOldPortFails) {
    PtyPair first, old, moved;
    std::strcpy(m_port.m_selectedPort, old.Name().c_str());
    FakeDevice fake(moved, BEACON_BEAT);
    List({&first, &old, &moved});

    ASSERT_EQ(Find(), SP_OK);
    EXPECT_EQ(m_observer.Opens(),
              Opens({{&old, true}, {&first, true}, {&old, true}, {&moved, true}}));
    EXPECT_STREQ(m_port.m_selectedPort, moved.Name().c_str());
}

TEST_F(FindDeviceTest, RememberedPortThatIsGoneFailsAtOnceAndTheScanGoesOn) {
    PtyPair device;
    // A closed pty's number is taken again at once by whichever process opens the next one,
    // so the port that has gone is one whose name the pty layer never gives out.
    const std::string goneName = NEVER_A_PORT;
    FakeDevice fake(device, BEACON_BEAT);
    std::strcpy(m_port.m_selectedPort, goneName.c_str());
    List({&device});

    ASSERT_EQ(Find(), SP_OK);
    EXPECT_EQ(m_observer.Opens(),
              (std::vector<std::string>{goneName + " failed", device.Name() + " ok"}));
    EXPECT_STREQ(m_port.m_selectedPort, device.Name().c_str());
}

TEST_F(FindDeviceTest, BusyPortIsPassedOverWithoutListening) {
    PtyPair busy, device;
    FakeDevice busyDevice(busy, BEACON_BEAT);  // would pass, were it listened to
    FakeDevice fake(device, BEACON_BEAT);
    PortHeld holder(busy.Path());
    List({&busy, &device});
    SetTickSource(CountingTicks);

    ASSERT_EQ(Find(), SP_OK);
    EXPECT_STREQ(m_port.m_selectedPort, device.Name().c_str());
    ASSERT_EQ(m_observer.Opens(), Opens({{&busy, false}, {&device, true}}));
    // No tick was read between the failed open and the next one: nothing waited on it.
    EXPECT_EQ(m_observer.events[0].tickCalls, m_observer.events[1].tickCalls);
    EXPECT_EQ(busyDevice.Received(1, 50), Bytes{});
}

TEST_F(FindDeviceTest, NoiseAsFirstByteFailsThePortAtOnce) {
    PtyPair noisy, device;
    FakeDevice noise(noisy, Bytes{0x00, BEACON});  // the beacon right behind the noise
    FakeDevice fake(device, BEACON_BEAT);
    List({&noisy, &device});

    ASSERT_EQ(Find(), SP_OK);
    EXPECT_STREQ(m_port.m_selectedPort, device.Name().c_str());
    EXPECT_EQ(noise.Received(1, 50), Bytes{});
    const std::vector<std::string> texts = m_observer.Texts();
    // On the noisy port exactly one byte was read, 0x00, before the next port was opened.
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
              (std::vector<std::string>{"open " + noisy.Name() + " 4800 ok",
                                        "low latency not taken", "< 00", "close"}));
}

TEST_F(FindDeviceTest, NoPortListedOpensNothing) {
    PtyPair device;
    FakeDevice fake(device, BEACON_BEAT);
    std::strcpy(m_port.m_selectedPort, device.Name().c_str());  // not even this one is probed
    m_list.clear();

    EXPECT_EQ(Find(), SP_NO_PORTS_LISTED);
    EXPECT_TRUE(m_observer.events.empty());
    EXPECT_FALSE(m_port.IsOpen());
    EXPECT_STREQ(m_port.m_selectedPort, device.Name().c_str());
    EXPECT_EQ(fake.Received(1, 50), Bytes{});
}

TEST_F(FindDeviceTest, NoAnswerLeavesTheLastOpenedPortOpenAndSelectionUnchanged) {
    PtyPair silent;
    std::strcpy(m_port.m_selectedPort, NEVER_A_PORT);
    List({&silent});

    EXPECT_EQ(Find(), SP_NO_PORT);
    EXPECT_TRUE(m_port.IsOpen());
    EXPECT_STREQ(m_port.m_selectedPort, NEVER_A_PORT);
    m_port.ClosePort();
    EXPECT_FALSE(m_port.IsOpen());
}

// Twenty names fit the table; longer names are skipped without taking a slot, and a name
// listed after the twentieth stored one is never probed.
TEST_F(FindDeviceTest, TableTakesTwentyNamesOfAtMostNineCharacters) {
    for (const bool deviceFits : {true, false}) {
        SCOPED_TRACE(deviceFits ? "device in slot 19" : "device listed 21st");
        PtyPair device;
        FakeDevice fake(device, BEACON_BEAT);
        m_list.clear();
        std::vector<std::string> stored;
        for (int i = 0; i < 19; ++i) {
            if (i % 5 == 0) {
                m_list.push_back({"tooLong" + std::to_string(100 + i), ""});  // 10 characters
            }
            const std::string name = "nope" + std::to_string(10000 + i);  // 9 characters
            m_list.push_back({name, ""});
            stored.push_back(name);
        }
        if (deviceFits) {
            m_list.push_back({device.Name(), ""});
            stored.push_back(device.Name());
        } else {
            m_list.push_back({"nope10019", ""});
            stored.push_back("nope10019");
            m_list.push_back({device.Name(), ""});
        }
        m_port.m_selectedPort[0] = '\0';
        m_observer.events.clear();

        EXPECT_EQ(Find(), deviceFits ? SP_OK : SP_NO_PORT);
        for (int slot = 0; slot < PORT_TABLE_SLOTS; ++slot) {
            EXPECT_EQ(std::string(m_port.m_portNames[slot]), stored[slot]) << slot;
        }
        std::vector<std::string> expected;
        for (const std::string& name : stored) {
            expected.push_back(name + (name == device.Name() ? " ok" : " failed"));
        }
        EXPECT_EQ(m_observer.Opens(), expected);
        EXPECT_STREQ(m_port.m_selectedPort, deviceFits ? device.Name().c_str() : "");
    }
}

// The ports that would not open are kept with their causes, each once, in the order probed;
// the next search starts a fresh list.
TEST_F(FindDeviceTest, RefusedPortsAreKeptWithTheirCauses) {
    using serial_platform::OpenError;
    PtyPair busy, device;
    FakeDevice fake(device, BEACON_BEAT);
    PortHeld holder(busy.Path());
    std::strcpy(m_port.m_selectedPort, busy.Name().c_str());  // refused first and in its turn
    m_list = {{NEVER_A_PORT, ""}, {busy.Name(), ""}, {device.Name(), ""}};

    ASSERT_EQ(Find(), SP_OK);
    const auto refused = [&] {
        std::vector<std::string> texts;
        for (const RefusedPort& r : m_port.RefusedPorts()) {
            texts.push_back(r.name + " " + std::to_string(static_cast<int>(r.error)));
        }
        return texts;
    };
    const auto text = [](const std::string& name, OpenError error) {
        return name + " " + std::to_string(static_cast<int>(error));
    };
    EXPECT_EQ(refused(), (std::vector<std::string>{text(busy.Name(), OpenError::Busy),
                                                   text(NEVER_A_PORT, OpenError::NotFound)}));

    List({&device});
    ASSERT_EQ(Find(), SP_OK);
    EXPECT_TRUE(m_port.RefusedPorts().empty());
}

}  // namespace
