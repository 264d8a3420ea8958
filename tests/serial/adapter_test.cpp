// A port's adapter and its latency timer on Linux, over a fake sysfs tree (DBLOADER_SYSTEM_ROOT)
// whose ports link to pseudo-terminals: what `adapter` shows, what --latency writes (only that
// adapter's latency_timer), and the udev rule for a user who may not write it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "serial/adapter.h"
#include "tests/serial/pty_pair.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/unprivileged.h"

namespace {

// The adapters in a fake sysfs, each port a pty of its own.
class FakeSystem : public FakeSysfs {
  public:
    void Add(const FakeAdapter& adapter) {
        m_ptys.push_back(std::make_unique<PtyPair>());
        FakeSysfs::Add(adapter, m_ptys.back()->Path());
    }

  private:
    std::vector<std::unique_ptr<PtyPair>> m_ptys;
};

const FakeAdapter FTDI = {"ttyUSB0", "1-1.4", "ftdi_sio", "0403", "6001", "A50285BI", "16"};
const FakeAdapter CP210X = {"ttyUSB1", "1-1.2", "cp210x", "10c4", "ea60", "0001", nullptr};
// An adapter without a USB serial number (some clones have none).
const FakeAdapter NO_SERIAL = {"ttyUSB2", "3-2", "ftdi_sio", "0403", "6015", "", "16"};

TEST(PortAdapterTest, ViewShowsFamilyUsbAndTimer) {
    FakeSystem system;
    for (const FakeAdapter& a : {FTDI, CP210X, NO_SERIAL}) {
        system.Add(a);
    }
    struct Case {
        const char* port;
        const char* family;
        const char* usbId;
        const char* serial;
        const char* place;
        std::uint32_t timerMs;
    };
    const Case cases[] = {
        {"ttyUSB0", "FTDI", "0403:6001", "A50285BI", "1-1.4", 16},
        {"ttyUSB1", "Silicon Labs CP210x", "10c4:ea60", "0001", "1-1.2", 0},
        {"ttyUSB2", "FTDI", "0403:6015", "", "3-2", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const AdapterView view = ViewAdapter(c.port);
        EXPECT_EQ(view.family, c.family);
        EXPECT_EQ(view.usbId, c.usbId);
        EXPECT_EQ(view.serial, c.serial);
        EXPECT_EQ(view.location, c.place);
        EXPECT_EQ(view.latencyTimerMs, c.timerMs);
        // A pty has no such setting: the driver's answer is asked all the same.
        EXPECT_EQ(view.lowLatency.rfind("not taken", 0), 0u) << view.lowLatency;
    }
}

TEST(PortAdapterTest, LatencyChangesOnlyThatAdaptersTimerOrSaysWhyNot) {
    FakeSystem system;
    for (const FakeAdapter& a : {FTDI, CP210X, NO_SERIAL}) {
        system.Add(a);
    }
    struct Case {
        const char* port;
        std::uint32_t ms;
        LatencyOutcome outcome;
        const char* changed;  // the port whose timer then reads ms; null: none changes
    };
    const Case cases[] = {
        {"ttyUSB0", 1, LatencyOutcome::Set, "ttyUSB0"},
        {"ttyUSB0", 1, LatencyOutcome::AlreadySet, nullptr},
        {"ttyUSB2", 255, LatencyOutcome::Set, "ttyUSB2"},
        {"ttyUSB1", 1, LatencyOutcome::NoTimer, nullptr},
        {"ttyUSB9", 1, LatencyOutcome::NoSuchPort, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + std::to_string(c.ms));
        std::map<std::string, std::string> expected = system.Files();
        if (c.changed != nullptr) {
            expected[system.TimerPath(c.changed)] = std::to_string(c.ms) + "\n";
        }
        const LatencyChange change = SetAdapterLatency(c.port, c.ms);
        EXPECT_EQ(change.outcome, c.outcome) << change.detail;
        if (c.outcome == LatencyOutcome::Set) {
            EXPECT_EQ(change.after, c.ms);
        }
        EXPECT_EQ(system.Files(), expected);
    }
}

TEST(PortAdapterTest, WithoutRootNothingIsWrittenAndTheRuleMatchesTheAdapter) {
    FakeSystem system;
    system.Add(FTDI);
    system.Add(NO_SERIAL);
    system.Add({"ttyUSB3", "1-3", "ftdi_sio", "0403", "6001", "A\"B*", "16"});
    const auto before = system.Files();
    EXPECT_TRUE(RunUnprivileged(
        [] { return SetAdapterLatency("ttyUSB0", 1).outcome == LatencyOutcome::RightsNeeded; }));
    EXPECT_EQ(system.Files(), before);

    // By its serial number where it has one, by its place on the bus where it has none or one
    // that a rule would misread.
    const std::pair<const char*, const char*> rules[] = {
        {"ttyUSB0",
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
         "ATTRS{serial}==\"A50285BI\", ATTR{latency_timer}=\"1\""},
        {"ttyUSB2",
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", KERNELS==\"3-2\", "
         "ATTR{latency_timer}=\"1\""},
        {"ttyUSB3",
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", KERNELS==\"1-3\", "
         "ATTR{latency_timer}=\"1\""},
    };
    for (const auto& [port, rule] : rules) {
        const LatencyRule made = LatencyUdevRule(ViewAdapter(port), 1);
        EXPECT_EQ(made.rule, rule);
        EXPECT_EQ(made.file, "/etc/udev/rules.d/99-dbloader-latency.rules");
    }
}

}  // namespace
