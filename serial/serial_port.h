// CSerialPort: one serial port at a caller's rate, raw 8N1, with the read rule, timed waits,
// purges and device discovery. Platform specifics live behind serial/platform.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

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
};

class CSerialPort {
  public:
    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    int OpenPort(const char* name, std::uint32_t baud);
    void ClosePort();
    int ReadByte(std::uint8_t* dst);
    int ReadBytes(std::uint8_t* dst, std::uint32_t n);
    int WriteByte(std::uint8_t value);
    int WriteBytes(const std::uint8_t* src, std::uint32_t n);
    bool WaitByte(std::uint32_t timeoutMs, std::uint8_t* dst);
    bool WaitBytes(std::uint32_t timeoutMs, std::uint8_t* dst, std::uint32_t n);

    // Device discovery: listen on each listed port at baud for the probe byte, answer it with
    // 0xFE three times, remember the port in m_selectedPort.
    int FindDevice(std::uint8_t probe, std::uint32_t baud);

    // The conversations' purge: lets written bytes drain to the device first (an ACK written
    // just before must still arrive), then discards pending input.
    void Purge();

    bool IsOpen() const;
    // True when the open port has gone away (adapter pulled, pty closed) since it was opened.
    bool PortGone() const { return m_gone; }

    // Replaces the system's port list (tests, --port). An empty function restores it.
    void SetPortLister(PortLister lister);
    void SetObserver(ISerialObserver* observer) { m_observer = observer; }
    // While *stop is true every wait and discovery gives up at once (closing during a worker).
    void SetStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }
    bool StopRequested() const { return m_stop != nullptr && m_stop->load(); }

    std::intptr_t m_hComm;
    char m_portNames[PORT_TABLE_SLOTS][PORT_NAME_SIZE];
    char m_selectedPort[PORT_NAME_SIZE];

  private:
    bool ProbePort(const char* name, std::uint8_t probe, std::uint32_t baud);
    void AnswerBeacon();
    int ListPorts();
    // Purges the receive side and closes, without telling the observer.
    void CloseHandleOnly();
    int FailOpen(const char* name, std::uint32_t baud, int result);
    // One read or write request under the port's time-outs; the count delivered or accepted.
    std::uint32_t ReadRequest(std::uint8_t* dst, std::uint32_t k);
    std::uint32_t WriteRequest(const std::uint8_t* src, std::uint32_t k);
    template <typename Attempt>
    bool Wait(std::uint32_t timeoutMs, Attempt attempt);

    PortLister m_lister;
    ISerialObserver* m_observer = nullptr;
    const std::atomic<bool>* m_stop = nullptr;
    bool m_gone = false;
};
