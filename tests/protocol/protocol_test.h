// Shared pieces of the conversation tests: a sink that records every call in order, a simulated
// device on a pty, and the bytes the host is expected to send.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "protocol/conversation.h"
#include "serial/serial_port.h"
#include "sim/device_sim.h"

using Bytes = std::vector<std::uint8_t>;

Bytes Cmd(const char* letters);  // three ASCII letters

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;

// Records the calls as text, in order: "range 40", "pos 5", "result failed (port open)".
class RecordingSink : public IConversationSink {
  public:
    explicit RecordingSink(const CSerialPort* serial) : m_serial(serial) {}

    void SetProgressRange(std::uint32_t maximum) override;
    void SetProgressPos(std::uint32_t pos) override;
    void OnResult(const ConversationResult& result) override;

    std::vector<std::string> events;
    std::vector<std::uint32_t> positions;
    // Requests a stop once this position has been set (0: never).
    std::uint32_t stopAtPos = 0;
    std::atomic<bool> stop{false};

    // The events after the last progress position: the ending.
    std::vector<std::string> Ending() const;

  private:
    const CSerialPort* m_serial;
};

class ConversationTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void TearDown() override;

    // Starts a device on a fresh pty and lists only its port (the lister can be replaced).
    sim::DeviceSim& StartDevice(sim::SimConfig config = {});
    // A second device that never says anything, listed before the first.
    sim::DeviceSim& StartMutePort();
    void ListPorts(const std::vector<std::string>& names);

    static std::string s_dir;
    CSerialPort m_serial;
    RecordingSink m_sink{&m_serial};
    std::vector<std::unique_ptr<sim::DeviceSim>> m_devices;
};

sim::Fault MakeFault(sim::Step step, sim::FaultKind kind, int times = 1, Bytes bytes = {},
                     long block = -1, int pauseMs = 0);
