// A port's adapter and its latency timer on Linux, over a fake sysfs tree (DBLOADER_SYSTEM_ROOT)
// whose ports link to pseudo-terminals: what `adapter` shows, what --latency writes (only that
// adapter's latency_timer), and the udev rule for a user who may not write it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "serial/adapter.h"
#include "tests/serial/pty_pair.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

struct FakeAdapter {
    const char* port;     // ttyUSB0
    const char* place;    // 1-1.4
    const char* driver;   // ftdi_sio
    const char* vendor;   // 0403
    const char* product;  // 6001
    const char* serial;   // empty: none
    const char* timer;    // latency_timer's text; null: the driver has none
};

// A root with sys/class/tty/PORT/device -> sys/devices/.../PLACE/PLACE:1.0/PORT, the USB
// device's attributes in PLACE, the driver link, and dev/PORT -> a pty of its own.
class FakeSystem {
  public:
    FakeSystem() {
        char pattern[] = "/tmp/dbloader-adapter-XXXXXX";
        m_root = mkdtemp(pattern);
        // "nobody" walks into it for the test without rights.
        chmod(m_root.c_str(), 0755);
        setenv("DBLOADER_SYSTEM_ROOT", m_root.c_str(), 1);
    }
    ~FakeSystem() {
        unsetenv("DBLOADER_SYSTEM_ROOT");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    void Add(const FakeAdapter& a) {
        const fs::path usb = m_root + "/sys/devices/pci0000:00/usb1/" + a.place;
        const fs::path port = usb / (std::string(a.place) + ":1.0") / a.port;
        const fs::path driver = m_root + "/sys/bus/usb-serial/drivers/" + a.driver;
        fs::create_directories(port);
        fs::create_directories(driver);
        fs::create_directories(m_root + "/sys/class/tty/" + a.port);
        fs::create_directories(m_root + "/dev");
        Write(usb / "idVendor", a.vendor);
        Write(usb / "idProduct", a.product);
        if (*a.serial != '\0') {
            Write(usb / "serial", a.serial);
        }
        if (a.timer != nullptr) {
            Write(port / "latency_timer", a.timer);
        }
        fs::create_directory_symlink(driver, port / "driver");
        fs::create_directory_symlink(port, m_root + "/sys/class/tty/" + a.port + "/device");
        m_ptys.push_back(std::make_unique<PtyPair>());
        fs::create_symlink(m_ptys.back()->Path(), m_root + "/dev/" + a.port);
    }

    // The file's place in the tree, as Files() names it.
    std::string TimerPath(const std::string& port) const {
        return fs::canonical(m_root + "/sys/class/tty/" + port + "/device/latency_timer").string();
    }

    // Every regular file of the tree with its content.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files[entry.path().string()] = Read(entry.path().string());
            }
        }
        return files;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text << "\n";
    }

    std::string m_root;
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
    const auto before = system.Files();
    EXPECT_TRUE(RunUnprivileged(
        [] { return SetAdapterLatency("ttyUSB0", 1).outcome == LatencyOutcome::RightsNeeded; }));
    EXPECT_EQ(system.Files(), before);

    // By its serial number where it has one, by its place on the bus where it has none.
    const std::pair<const char*, const char*> rules[] = {
        {"ttyUSB0",
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
         "ATTRS{serial}==\"A50285BI\", ATTR{latency_timer}=\"1\""},
        {"ttyUSB2",
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", KERNELS==\"3-2\", "
         "ATTR{latency_timer}=\"1\""},
    };
    for (const auto& [port, rule] : rules) {
        const LatencyRule made = LatencyUdevRule(ViewAdapter(port), 1);
        EXPECT_EQ(made.rule, rule);
        EXPECT_EQ(made.file, "/etc/udev/rules.d/99-dbloader-latency.rules");
    }
}

}  // namespace
