// The port list from the registry: a key of the test's own stands for SERIALCOMM.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/serial_port.h"
#include "serial/win32/port_list_win32.h"

namespace {

struct Value {
    std::string name;
    DWORD type;
    std::string data;  // written as it stands, with a NUL added for REG_SZ
};

class RegistryKey {
  public:
    explicit RegistryKey(const std::vector<Value>& values) {
        path_ = "Software\\dbloader-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount());
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        for (const Value& v : values) {
            std::string bytes = v.data;
            if (v.type == REG_SZ) {
                bytes.push_back('\0');
            }
            RegSetValueExA(key_, v.name.c_str(), 0, v.type,
                           reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size()));
        }
    }
    ~RegistryKey() {
        RegCloseKey(key_);
        RegDeleteKeyA(HKEY_CURRENT_USER, path_.c_str());
    }
    const char* Path() const { return path_.c_str(); }

  private:
    std::string path_;
    HKEY key_ = nullptr;
};

std::vector<std::string> Names(const std::vector<PortInfo>& ports) {
    std::vector<std::string> names;
    for (const PortInfo& p : ports) {
        names.push_back(p.name);
    }
    return names;
}

// Value names sort as the registry enumerates them (Wine keeps them in name order).
TEST(RegistryPortList, ValuesInOrderUpToTheFirstUnreadableOne) {
    const std::string longData(300, 'X');
    const std::string longName(300, 'n');
    struct Case {
        const char* what;
        std::vector<Value> values;
        std::vector<std::string> names;
    } cases[] = {
        {"three ports",
         {{"\\Device\\Serial0", REG_SZ, "COM3"},
          {"\\Device\\Serial1", REG_SZ, "COM12"},
          {"\\Device\\Serial2", REG_SZ, "COM1"}},
         {"COM3", "COM12", "COM1"}},
        {"data without its NUL, and not a string", {{"a", REG_BINARY, "COM9"}}, {"COM9"}},
        {"data over 260 bytes ends the list",
         {{"a", REG_SZ, "COM1"}, {"b", REG_SZ, longData}, {"c", REG_SZ, "COM2"}},
         {"COM1"}},
        {"a name over 260 characters ends the list",
         {{"a", REG_SZ, "COM1"}, {"b" + longName, REG_SZ, "COM4"}, {"c", REG_SZ, "COM2"}},
         {"COM1"}},
        {"a key without values", {}, {}},
    };
    for (const Case& c : cases) {
        const RegistryKey key(c.values);
        EXPECT_EQ(Names(RegistryPortList(HKEY_CURRENT_USER, key.Path())), c.names) << c.what;
    }
    EXPECT_TRUE(RegistryPortList(HKEY_CURRENT_USER, "Software\\dbloader-test-no-such-key").empty());
}

// The table's limits on a real listing: 25 values, one name too long; discovery stores the first
// 20 names that fit and probes nothing when none opens.
TEST(RegistryPortList, DiscoveryKeepsTheTableLimits) {
    std::vector<Value> values;
    for (int i = 0; i < 25; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "v%02d", i);
        values.push_back({name, REG_SZ, i == 1 ? "COM123456789" : "COM" + std::to_string(200 + i)});
    }
    const RegistryKey key(values);
    const std::vector<PortInfo> listed = RegistryPortList(HKEY_CURRENT_USER, key.Path());
    ASSERT_EQ(listed.size(), 25u);

    CSerialPort port;
    port.SetPortLister([&] { return listed; });
    EXPECT_EQ(port.FindDevice(BEACON, DISCOVERY_BAUD), SP_NO_PORT);
    EXPECT_STREQ(port.m_portNames[0], "COM200");
    EXPECT_STREQ(port.m_portNames[1], "COM202");  // COM123456789 has 12 characters: skipped
    EXPECT_STREQ(port.m_portNames[19], "COM220");
    EXPECT_STREQ(port.m_selectedPort, "");
}

std::string Dword(DWORD value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// An adapter's latency timer, as its device parameters hold it: a DWORD of 1 to 255 ms; any
// other value or type is no timer.
TEST(RegistryPortList, LatencyTimerOfAnAdaptersParameters) {
    const struct Case {
        const char* what;
        std::vector<Value> values;
        std::uint32_t timerMs;
    } cases[] = {
        {"the default", {{"LatencyTimer", REG_DWORD, Dword(16)}}, 16},
        {"lowered", {{"PortName", REG_SZ, "COM5"}, {"LatencyTimer", REG_DWORD, Dword(1)}}, 1},
        {"none", {{"PortName", REG_SZ, "COM5"}}, 0},
        {"a string", {{"LatencyTimer", REG_SZ, "16"}}, 0},
        {"zero", {{"LatencyTimer", REG_DWORD, Dword(0)}}, 0},
        {"beyond the range", {{"LatencyTimer", REG_DWORD, Dword(256)}}, 0},
    };
    for (const Case& c : cases) {
        const RegistryKey key(c.values);
        HKEY parameters = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.Path(), 0, KEY_READ, &parameters),
                  ERROR_SUCCESS);
        EXPECT_EQ(LatencyTimerMs(parameters), c.timerMs) << c.what;
        RegCloseKey(parameters);
    }
}

// The system's list under Wine holds at least the ports it maps (COM1 by default).
TEST(RegistryPortList, SystemListAndDevicePaths) {
    EXPECT_EQ(PortDevicePath("COM5"), "\\\\.\\COM5");
    EXPECT_EQ(PortDevicePath("\\\\.\\COM12"), "\\\\.\\COM12");
    EXPECT_EQ(PortNameFromArgument("\\\\.\\COM1"), PortNameFromArgument("COM1"));
    EXPECT_EQ(PortNameFromArgument("COM250"), "");
    EXPECT_EQ(PortNameFromArgument("C:\\x\\COM1"), "");
    for (const PortInfo& p : SystemPortList()) {
        EXPECT_FALSE(p.name.empty());
    }
}

}  // namespace
