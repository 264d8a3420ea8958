// What the device's conversations use of a port: discovery, the port it found opened again at
// another rate, bytes written and waited for, purges, and whether to go on. CSerialPort is the
// port on a system's serial line; tests stand in for it in-process.
#pragma once

#include <cstdint>
#include <string>

#include "serial/platform.h"

class IDevicePort {
  public:
    virtual ~IDevicePort() = default;

    // Listens on each listed port at baud for the probe byte and answers it; remembers the port.
    // SP_OK when one answered.
    virtual int FindDevice(std::uint8_t probe, std::uint32_t baud) = 0;
    // The port the last discovery found (empty before any), opened at baud.
    virtual int OpenSelectedPort(std::uint32_t baud) = 0;
    virtual std::string SelectedPort() const = 0;
    virtual void ClosePort() = 0;

    virtual int WriteByte(std::uint8_t value) = 0;
    virtual int WriteBytes(const std::uint8_t* src, std::uint32_t n) = 0;
    virtual bool WaitByte(std::uint32_t timeoutMs, std::uint8_t* dst) = 0;
    virtual bool WaitBytes(std::uint32_t timeoutMs, std::uint8_t* dst, std::uint32_t n) = 0;
    // A short look at the line: one byte within totalMs.
    virtual bool ReadByteWithin(std::uint32_t totalMs, std::uint8_t* dst) = 0;
    // Lets written bytes leave where the system needs it, then discards pending input.
    virtual void Purge() = 0;

    virtual bool StopRequested() const = 0;
    // The open port has gone away (adapter pulled) since it was opened.
    virtual bool PortGone() const = 0;
    // What the driver said to low reply latency at the last successful open.
    virtual serial_platform::LowLatency LowLatencyAnswer() const = 0;
};
