// The port list's order and names, and the tick counter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "serial/port_list.h"
#include "serial/tick.h"
#include "tests/serial/pty_pair.h"

namespace {

// Matches console, tty, ptmx, every "pts/" name, and "tty" followed only by digits, such as tty0
// or tty12; ttyS0 does not match because 'S' is not a digit, and bare "tty" is caught by the first
// test since the second needs more than three characters.
bool IsConsoleOrPty(const std::string& name) {
    if (name == "console" || name == "tty" || name == "ptmx" || name.rfind("pts/", 0) == 0) {
        return true;
    }
    return name.size() > 3 && name.rfind("tty", 0) == 0 &&
           name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// Digit runs compare by value, so ttyACM2 comes before ttyACM10 and ttyS2 before ttyS10. Letter
// parts compare as text, so rfcomm comes before tty and ttyACM, ttyAMA, ttyS and ttyUSB follow in
// that order.
TEST(PortListTest, NaturalOrderComparesDigitRunsAsNumbers) {
    std::vector<PortInfo> ports;
    for (const char* name : {"ttyUSB0", "ttyS10", "ttyACM10", "ttyS2", "ttyACM2", "ttyACM0",
                             "ttyUSB1", "ttyS0", "ttyACM1", "ttyAMA0", "rfcomm0"}) {
        ports.push_back({name, ""});
    }
    SortPortsNaturally(ports);
    std::vector<std::string> names;
    for (const PortInfo& p : ports) {
        names.push_back(p.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"rfcomm0", "ttyACM0", "ttyACM1", "ttyACM2",
                                               "ttyACM10", "ttyAMA0", "ttyS0", "ttyS2", "ttyS10",
                                               "ttyUSB0", "ttyUSB1"}));
}

TEST(PortListTest, NaturalOrderIsAStrictOrder) {
    // Each pair must hold one way only. A shorter prefix comes first (ttyS before ttyS0). Equal
    // values with different spellings still get an order (ttyS01 before ttyS1). A trailing suffix
    // comes last (ttyS1 before ttyS1x).
    const std::pair<const char*, const char*> less[] = {
        {"ttyS9", "ttyS10"}, {"ttyS", "ttyS0"}, {"ttyS01", "ttyS1"},
        {"pts/2", "pts/11"}, {"a1b2", "a1b10"}, {"ttyS1", "ttyS1x"},
    };
    for (const auto& [a, b] : less) {
        SCOPED_TRACE(std::string(a) + " < " + b);
        EXPECT_TRUE(PortNameLess(a, b));
        EXPECT_FALSE(PortNameLess(b, a));
        EXPECT_FALSE(PortNameLess(a, a));
    }
}

TEST(PortListTest, SystemListIsSortedWithoutConsolesOrPseudoTerminals) {
    const std::vector<PortInfo> ports = SystemPortList();
    // Each listed name must also have a device link under /sys/class/tty, so only device-backed
    // ports appear.
    EXPECT_TRUE(std::is_sorted(
        ports.begin(), ports.end(),
        [](const PortInfo& a, const PortInfo& b) { return PortNameLess(a.name, b.name); }));
    for (const PortInfo& p : ports) {
        EXPECT_FALSE(IsConsoleOrPty(p.name)) << p.name;
        EXPECT_TRUE(std::filesystem::exists("/sys/class/tty/" + p.name + "/device")) << p.name;
    }
}

TEST(PortListTest, DevicePathAndNameFromArgument) {
    PtyPair pty;
    // The pid in the link name keeps concurrent test processes apart; the remove clears a link
    // left by an earlier run before creating it.
    const std::string link =
        (std::filesystem::temp_directory_path() / ("serial-link-" + std::to_string(getpid())))
            .string();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.Path(), link);

    // A bare name gets "/dev/" in front; an absolute path is returned as given.
    EXPECT_EQ(PortDevicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(PortDevicePath("pts/3"), "/dev/pts/3");
    EXPECT_EQ(PortDevicePath("/dev/ttyS0"), "/dev/ttyS0");

    // Paths are normalised and links followed back to the listed name; anything that is not a tty
    // device gives an empty name.
    const std::pair<std::string, std::string> cases[] = {
        {pty.Name(), pty.Name()},  // as the system lists it
        {pty.Path(), pty.Name()},  // a device path
        {"/dev/../dev/" + pty.Name(), pty.Name()},
        {link, pty.Name()},  // a link, as /dev/serial/by-id/... are
        {NEVER_A_PORT, ""},  // names nothing
        {"/tmp", ""},        // not a device
        {"", ""},
    };
    for (const auto& [argument, name] : cases) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(PortNameFromArgument(argument), name);
    }
    std::filesystem::remove(link);
}

// `ports` shows an adapter's latency timer after its description where the system keeps one.
TEST(PortListTest, DescriptionTextNamesTheLatencyTimerWhereKnown) {
    // A latency of 0 means none is known and adds no suffix; an empty description leaves the
    // latency alone.
    const std::pair<PortInfo, std::string> cases[] = {
        {{"COM5", "USB Serial Port (COM5)", 16}, "USB Serial Port (COM5), latency 16 ms"},
        {{"COM6", "", 1}, "latency 1 ms"},
        {{"ttyUSB0", "0403:6001 (serial A5)", 0}, "0403:6001 (serial A5)"},
        {{"pts/3", "", 0}, ""},
    };
    for (const auto& [port, text] : cases) {
        EXPECT_EQ(PortDescriptionText(port), text) << port.name;
    }
}

TEST(TickTest, CountsMillisecondsAndCanBeReplaced) {
    const std::uint32_t before = GetTickCount32();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Unsigned subtraction gives the right difference even if the counter wraps between the two
    // reads.
    const std::uint32_t elapsed = GetTickCount32() - before;
    EXPECT_GE(elapsed, 90u);
    EXPECT_LE(elapsed, 1000u);

    // The replacement returns a fixed value near the top of the 32-bit range; passing nullptr
    // restores the clock, which must then count from the same base as before.
    SetTickSource([]() -> std::uint32_t { return 0xFFFFFFF0u; });
    EXPECT_EQ(GetTickCount32(), 0xFFFFFFF0u);
    SetTickSource(nullptr);
    EXPECT_LE(GetTickCount32() - before, 60000u);
}

}  // namespace
