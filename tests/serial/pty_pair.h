// Test helpers: a pseudo-terminal pair whose slave stands for a serial port ("pts/N"), a
// device thread on its master, and an observer that records the line's events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"

using Bytes = std::vector<std::uint8_t>;

// A port name that no device can ever have: the pty layer names its slaves by number only. (A
// closed pty's number is no such name: the next process to open a pty gets it at once.)
inline constexpr const char* NEVER_A_PORT = "pts/none";

class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& Name() const { return m_name; }  // "pts/N"
    std::string Path() const { return "/dev/" + m_name; }
    int Master() const { return m_master; }

    void Write(const Bytes& bytes);
    // Reads from the master until n bytes have come or timeoutMs have passed.
    Bytes Read(std::size_t n, int timeoutMs);
    // The peer goes away, as an adapter pulled out.
    void CloseMaster();

  private:
    int m_master = -1;
    std::string m_name;
};

// A device on a pty master: writes `beat` every periodMs and records what the host sends.
class FakeDevice {
  public:
    FakeDevice(PtyPair& pty, Bytes beat, int periodMs = 20);
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // Waits until at least n bytes have been received or timeoutMs have passed.
    Bytes Received(std::size_t n, int timeoutMs);
    void Stop();

  private:
    void Run();

    PtyPair& m_pty;
    Bytes m_beat;
    int m_periodMs;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    Bytes m_received;
    std::thread m_thread;
};

// Holds a port open and locked, as another program would.
class PortHeld {
  public:
    explicit PortHeld(const std::string& path);
    ~PortHeld();
    PortHeld(const PortHeld&) = delete;
    PortHeld& operator=(const PortHeld&) = delete;

  private:
    int m_fd = -1;
};

struct LineEvent {
    std::string text;         // "open pts/3 4800 ok", "close", "purge", "> FE", "< FD"
    std::uint32_t tickCalls;  // CountingTicks() calls made before the event
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

class RecordingObserver : public ISerialObserver {
  public:
    void OnOpen(const std::string& name, std::uint32_t baud, bool ok) override;
    void OnClose() override;
    void OnPurge() override;
    void OnWrite(const std::uint8_t* bytes, std::uint32_t n) override;
    void OnRead(const std::uint8_t* bytes, std::uint32_t n) override;
    // "low latency taken", "low latency already on", "low latency not taken".
    void OnLowLatency(serial_platform::LowLatency answer) override;

    std::vector<std::string> Texts() const;
    // Only the open events, as "name ok" / "name failed".
    std::vector<std::string> Opens() const;

    std::vector<LineEvent> events;
};

// A tick source on the monotonic clock that counts its calls (to see whether anything waited).
std::uint32_t CountingTicks();
std::uint32_t TickCalls();

long long NowMs();
// Processor time of the calling thread, in milliseconds.
long long ThreadCpuMs();
