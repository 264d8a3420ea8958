// The Windows serial layer under Wine, on COM ports that scripts/test-windows.sh maps to
// simulated devices: DBLOADER_TEST_COM_SILENT (a device that never sends) and
// DBLOADER_TEST_COM_BEACON (a device that beacons every 300 ms at 4800 baud). Windows are
// generous: Wine's tick moves in 16 ms steps and the machine is shared.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "serial/platform.h"
#include "serial/serial_port.h"
#include "serial/win32/platform_win32.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

std::string PortFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

template <typename F>
Ms Timed(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<Ms>(Clock::now() - start);
}

// The line settings keep what the port has, except what drops, alters or stalls bytes. RTS in
// toggle mode, raised while bytes go out to steer an RS-485 transceiver, loses nothing: kept.
TEST(SerialWin32, LineSettingsKeepThePortsOwnExceptWhatLosesBytes) {
    struct Case {
        const char* what;
        void (*set)(DCB&);
        bool (*holds)(const DCB&);
    };
    const Case cases[] = {
        {"raw 8N1 at the rate", [](DCB&) {},
         [](const DCB& d) {
             return d.BaudRate == 115200 && d.ByteSize == 8 && d.Parity == NOPARITY &&
                    d.StopBits == ONESTOPBIT && d.fBinary;
         }},
        {"RTS toggle kept", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; },
         [](const DCB& d) { return d.fRtsControl == RTS_CONTROL_TOGGLE; }},
        {"RTS off kept", [](DCB& d) { d.fRtsControl = RTS_CONTROL_DISABLE; },
         [](const DCB& d) { return d.fRtsControl == RTS_CONTROL_DISABLE; }},
        {"RTS handshake raised for good", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
         [](const DCB& d) { return d.fRtsControl == RTS_CONTROL_ENABLE; }},
        {"DTR off kept", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; },
         [](const DCB& d) { return d.fDtrControl == DTR_CONTROL_DISABLE; }},
        {"DTR handshake raised for good", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
         [](const DCB& d) { return d.fDtrControl == DTR_CONTROL_ENABLE; }},
        {"no XON/XOFF either way",
         [](DCB& d) {
             d.fOutX = TRUE;
             d.fInX = TRUE;
         },
         [](const DCB& d) { return !d.fOutX && !d.fInX; }},
        {"no CTS or DSR flow control",
         [](DCB& d) {
             d.fOutxCtsFlow = TRUE;
             d.fOutxDsrFlow = TRUE;
             d.fDsrSensitivity = TRUE;
         },
         [](const DCB& d) { return !d.fOutxCtsFlow && !d.fOutxDsrFlow && !d.fDsrSensitivity; }},
        {"nothing replaced, stripped or aborted",
         [](DCB& d) {
             d.fParity = TRUE;
             d.fErrorChar = TRUE;
             d.fNull = TRUE;
             d.fAbortOnError = TRUE;
         },
         [](const DCB& d) { return !d.fParity && !d.fErrorChar && !d.fNull && !d.fAbortOnError; }},
        {"the port's own characters kept",
         [](DCB& d) {
             d.XonChar = 0x11;
             d.EofChar = 0x1A;
             d.fTXContinueOnXoff = TRUE;
         },
         [](const DCB& d) {
             return d.XonChar == 0x11 && d.EofChar == 0x1A && d.fTXContinueOnXoff;
         }},
    };
    for (const Case& c : cases) {
        DCB reported{};
        reported.DCBlength = sizeof reported;
        reported.BaudRate = 9600;
        reported.ByteSize = 7;
        reported.Parity = EVENPARITY;
        reported.StopBits = TWOSTOPBITS;
        c.set(reported);
        EXPECT_TRUE(c.holds(serial_platform::RawLineSettings(reported, CONVERSATION_BAUD)))
            << c.what;
    }
}

TEST(SerialWin32, PortsThatCannotOpen) {
    serial_platform::OpenError error{};
    EXPECT_EQ(serial_platform::OpenDevice("COM250", &error), serial_platform::NO_HANDLE);
    EXPECT_EQ(error, serial_platform::OpenError::NotFound);
    // NUL opens as a device, but it is no serial port.
    EXPECT_EQ(serial_platform::OpenDevice("NUL", &error), serial_platform::NO_HANDLE);
    EXPECT_EQ(error, serial_platform::OpenError::NotSerial);

    CSerialPort port;
    EXPECT_EQ(port.OpenPort("COM250", CONVERSATION_BAUD), SP_NO_PORT);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.OpenPort("COM250", 0), SP_BAD_BAUD);
}

// The read rule on a silent line: one byte gives up after about 60 ms, three after about 80;
// a wait of 100 ms ends by 160 ms. A second open of the port is refused at once as busy.
TEST(SerialWin32, SilentLineReadRuleAndBusyPort) {
    const std::string name = PortFromEnvironment("DBLOADER_TEST_COM_SILENT");
    if (name.empty()) {
        GTEST_SKIP() << "DBLOADER_TEST_COM_SILENT names no port";
    }
    CSerialPort port;
    ASSERT_EQ(port.OpenPort(name.c_str(), CONVERSATION_BAUD), SP_OK);

    std::uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    const Ms one = Timed([&] { EXPECT_EQ(port.ReadByte(bytes), SP_NO_DATA); });
    EXPECT_GE(one.count(), 40);
    EXPECT_LE(one.count(), 400);
    const Ms three = Timed([&] { EXPECT_EQ(port.ReadBytes(bytes, 3), SP_NO_DATA); });
    EXPECT_GE(three.count(), 60);
    EXPECT_LE(three.count(), 400);
    EXPECT_EQ(bytes[0], 0xAA);
    const Ms wait = Timed([&] { EXPECT_FALSE(port.WaitByte(100, bytes)); });
    EXPECT_GE(wait.count(), 80);
    EXPECT_LE(wait.count(), 600);
    EXPECT_EQ(port.WriteBytes(bytes, 4), 4);

    serial_platform::OpenError error{};
    const Ms busy = Timed([&] {
        EXPECT_EQ(serial_platform::OpenDevice(name.c_str(), &error), serial_platform::NO_HANDLE);
    });
    EXPECT_EQ(error, serial_platform::OpenError::Busy);
    EXPECT_LE(busy.count(), 1000);

    port.ClosePort();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.OpenPort(name.c_str(), CONVERSATION_BAUD), SP_OK);
}

// At 4800 baud the device beacons; a request for four bytes delivers the one that came and does
// not wait for the other three (the next beacon is 300 ms away).
TEST(SerialWin32, BeaconArrivesAndAShortReplyEndsTheRequest) {
    const std::string name = PortFromEnvironment("DBLOADER_TEST_COM_BEACON");
    if (name.empty()) {
        GTEST_SKIP() << "DBLOADER_TEST_COM_BEACON names no port";
    }
    CSerialPort port;
    ASSERT_EQ(port.OpenPort(name.c_str(), DISCOVERY_BAUD), SP_OK);
    std::uint8_t bytes[4] = {0, 0x55, 0x55, 0x55};
    ASSERT_TRUE(port.WaitBytes(2000, bytes, 4));
    EXPECT_EQ(bytes[0], BEACON);
    EXPECT_EQ(bytes[1], 0x55);
    EXPECT_EQ(bytes[2], 0x55);
    EXPECT_EQ(bytes[3], 0x55);
    port.ClosePort();
}

}  // namespace
