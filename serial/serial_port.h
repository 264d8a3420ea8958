// CSerialPort: one serial port at a caller's rate, raw 8N1, with the read rule, timed waits,
// purges and device discovery. Platform specifics live behind serial/platform.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/device_port.h"
#include "serial/platform.h"
#include "serial/port_list.h"

// No port open. <windows.h> defines the same name as a macro of its HANDLE type; a file that
// includes it first keeps the macro, and core files never include it.
#ifndef INVALID_HANDLE_VALUE
inline constexpr std::intptr_t INVALID_HANDLE_VALUE = -1;
#endif

inline constexpr int SP_OK = 1;
inline constexpr int SP_NO_DATA = 3;
inline constexpr int SP_WRITE_FAILED = 4;
inline constexpr int SP_NO_PORT = 5;
inline constexpr int SP_NO_PORTS_LISTED = 6;
inline constexpr int SP_BAD_BAUD = 7;

inline constexpr int PORT_TABLE_SLOTS = 20;
inline constexpr int PORT_NAME_SIZE = 10;  // 9 characters and the NUL

inline constexpr std::uint32_t DISCOVERY_BAUD = 4800;
inline constexpr std::uint32_t CONVERSATION_BAUD = 115200;
inline constexpr std::uint8_t BEACON = 0xFD;
inline constexpr std::uint8_t BEACON_ANSWER = 0xFE;
inline constexpr std::uint32_t BEACON_WINDOW_MS = 100;
inline constexpr std::uint32_t READ_BUFFER_SIZE = 132;

// Sees every event on the line (for --trace). Called on the thread that uses the port.
class ISerialObserver {
  public:
    virtual ~ISerialObserver() = default;
    virtual void OnOpen(const std::string& name, std::uint32_t baud, bool ok) = 0;
    virtual void OnClose() = 0;
    virtual void OnPurge() = 0;
    virtual void OnWrite(const std::uint8_t* bytes, std::uint32_t n) = 0;
    virtual void OnRead(const std::uint8_t* bytes, std::uint32_t n) = 0;
    // Right after a successful open, where the system has the request: low reply latency was
    // asked for, and this is what the driver said.
    virtual void OnLowLatency(serial_platform::LowLatency /*answer*/) {}
};

// What CSerialPort asks of an open port's driver beyond reading and writing: low reply latency,
// and how much of our output it still holds. The system's by default (serial/platform.h); tests
// stand in for the driver through it.
class ILineControl {
  public:
    virtual ~ILineControl() = default;
    virtual serial_platform::LowLatency RequestLowLatency(serial_platform::Handle handle) = 0;
    virtual void RestoreLatency(serial_platform::Handle handle) = 0;
    virtual std::uint32_t PendingOutput(serial_platform::Handle handle) = 0;
};

// The system's line control, through serial/platform.h.
ILineControl& SystemLineControl();

// A drain gives up this long after the written bytes' line time: a driver that still holds
// them then (a line held up, an adapter going away) is not waited for any longer.
inline constexpr std::uint32_t DRAIN_MARGIN_MS = 50;
// After a driver has let go of bytes that must not be lost, their line time and this much more
// is allowed for an adapter's chip to send them: it gets them a USB frame or two after its
// driver let go.
inline constexpr std::uint32_t DRAIN_SETTLE_MS = 5;

// Discovery keeps at most PORT_TABLE_SLOTS names of at most PORT_NAME_SIZE - 1 characters: a
// name that does not fit takes no slot.
bool FitsPortTable(const std::string& name);
// The ports of a list that discovery scans, in order.
std::vector<PortInfo> PortTable(const std::vector<PortInfo>& listed);

// A port that discovery could not open, and why.
struct RefusedPort {
    std::string name;
    serial_platform::OpenError error = serial_platform::OpenError::None;
};

class CSerialPort : public IDevicePort {
  public:
    CSerialPort();
    ~CSerialPort() override;
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    int OpenPort(const char* name, std::uint32_t baud);
    void ClosePort() override;
    int ReadByte(std::uint8_t* dst);
    int ReadBytes(std::uint8_t* dst, std::uint32_t n);
    int WriteByte(std::uint8_t value) override;
    int WriteBytes(const std::uint8_t* src, std::uint32_t n) override;
    bool WaitByte(std::uint32_t timeoutMs, std::uint8_t* dst) override;
    bool WaitBytes(std::uint32_t timeoutMs, std::uint8_t* dst, std::uint32_t n) override;
    // One read request for one byte under a total time-out of its own instead of the port's
    // standing 60 ms: a short look at the line. False when nothing came within totalMs, no port
    // is open or a stop is requested.
    bool ReadByteWithin(std::uint32_t totalMs, std::uint8_t* dst) override;

    // Device discovery: listen on each listed port at baud for the probe byte, answer it with
    // 0xFE three times, remember the port in m_selectedPort.
    int FindDevice(std::uint8_t probe, std::uint32_t baud) override;
    // The port found, opened again at baud (the conversation's rate).
    int OpenSelectedPort(std::uint32_t baud) override;
    std::string SelectedPort() const override { return m_selectedPort; }

    // The conversations' purge: where the platform asks for it (serial/platform.h), lets written
    // bytes drain to the device first, then discards pending input.
    void Purge() override;

    // Lets the bytes written so far leave before the caller goes on (a close, a purge): waits
    // until the driver holds none of them, then, when `recent` is not 0, for the line time of
    // the last `recent` bytes at the port's rate and DRAIN_SETTLE_MS more, which an adapter's
    // chip may still need after its driver let go of them. Bounded: it gives up DRAIN_MARGIN_MS
    // after the line time of what the driver held at the start and of the `recent` bytes, and a
    // stop request ends it at once. True when the bytes have left as far as the port can tell.
    bool Drain(std::uint32_t recent = 0);

    bool IsOpen() const;
    // Why the last OpenPort failed, as the system said it; None after a success. Kept here so
    // that a caller tells the user the cause instead of probing the port again to guess it.
    serial_platform::OpenError LastOpenError() const { return m_lastOpenError; }
    // The ports the last FindDevice could not open, each once, in the order probed.
    const std::vector<RefusedPort>& RefusedPorts() const { return m_refused; }
    // True when the open port has gone away (adapter pulled, pty closed) since it was opened.
    bool PortGone() const override { return m_gone; }
    // What the driver said to low reply latency at the last successful open (kept after the
    // close, for a caller that explains a slow port afterwards).
    serial_platform::LowLatency LowLatencyAnswer() const override { return m_lowLatency; }

    // Replaces the system's port list (tests, --port, a station's slot), and forgets the port of
    // the last success, which belonged to the list before. An empty function restores it.
    void SetPortLister(PortLister lister);
    void SetObserver(ISerialObserver* observer) { m_observer = observer; }
    // Replaces the system's line control (tests); nullptr restores it. Not while a port is open.
    void SetLineControl(ILineControl* control);
    // While *stop is true every wait and discovery gives up at once (closing during a worker).
    void SetStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }
    bool StopRequested() const override { return m_stop != nullptr && m_stop->load(); }

    std::intptr_t m_hComm;
    char m_portNames[PORT_TABLE_SLOTS][PORT_NAME_SIZE];
    char m_selectedPort[PORT_NAME_SIZE];

  private:
    bool ProbePort(const char* name, std::uint8_t probe, std::uint32_t baud);
    void AnswerBeacon();
    int ListPorts();
    // Purges the receive side, gives the port back its latency setting and closes, without
    // telling the observer.
    void CloseHandleOnly();
    // Gives the port back the latency setting it had before our open changed it.
    void RestoreLatency();
    int FailOpen(const char* name, std::uint32_t baud, int result,
                 serial_platform::OpenError error);
    void NoteRefused(const char* name);
    // One read or write request under the port's time-outs; the count delivered or accepted.
    std::uint32_t ReadRequest(std::uint8_t* dst, std::uint32_t k, std::uint32_t totalMs);
    std::uint32_t WriteRequest(const std::uint8_t* src, std::uint32_t k);
    template <typename Attempt>
    bool Wait(std::uint32_t timeoutMs, Attempt attempt);

    PortLister m_lister;
    ISerialObserver* m_observer = nullptr;
    ILineControl* m_control;
    serial_platform::LowLatency m_lowLatency = serial_platform::LowLatency::NotAsked;
    bool m_latencyTaken = false;  // the open port's low latency is ours to switch off again
    std::uint32_t m_baud = 0;
    const std::atomic<bool>* m_stop = nullptr;
    bool m_gone = false;
    serial_platform::OpenError m_lastOpenError = serial_platform::OpenError::None;
    std::vector<RefusedPort> m_refused;
};
