/*
 * Implements the shared helpers for the conversation tests. RecordingSink turns each sink call
 * into a text event and records each progress position. ConversationTest starts simulated devices
 * and points the serial port's lister at their ports, then checks in TearDown that the port is
 * closed and no device reported a problem. StartDevice hands the sink's stop flag to the port, so
 * setting stopAtPos stops the conversation once that position is reported.
 */
#include "tests/protocol/protocol_test.h"

#include "tests/support/image_file.h"

std::string ConversationTest::s_dir;

Bytes Cmd(const char* letters) {
    // Copies exactly three bytes and no terminator, so the argument must hold at least three
    // characters.
    return Bytes(letters, letters + 3);
}

void RecordingSink::SetProgressRange(std::uint32_t maximum) {
    events.push_back("range " + std::to_string(maximum));
}

void RecordingSink::SetProgressPos(std::uint32_t pos) {
    events.push_back("pos " + std::to_string(pos));
    positions.push_back(pos);
    // With stopAtPos 5, "pos 5" is recorded and then stop is set; 0 never matches.
    if (stopAtPos != 0 && pos == stopAtPos) {
        stop = true;
    }
}

void RecordingSink::OnResult(const ConversationResult& result) {
    events.push_back(std::string("result ") + (result.ok ? "ok" : "failed") +
                     (m_serial->IsOpen() ? " (port open)" : ""));
}

std::vector<std::string> RecordingSink::Ending() const {
    std::size_t i = events.size();
    // Walks back to the last "pos " event: {"range 40", "pos 5", "result ok"} gives {"result ok"},
    // and with no position every event is returned.
    while (i > 0 && events[i - 1].rfind("pos ", 0) != 0) {
        --i;
    }
    return {events.begin() + static_cast<long>(i), events.end()};
}

void ConversationTest::SetUpTestSuite() {
    if (s_dir.empty()) {
        s_dir = MakeTempDir();
    }
}

void ConversationTest::TearDown() {
    // Every conversation ends with its port closed, whatever happened.
    EXPECT_FALSE(m_serial.IsOpen());
    for (auto& device : m_devices) {
        // The message, and so front(), is evaluated only when the expectation fails, that is when
        // Problems() is not empty.
        EXPECT_TRUE(device->Problems().empty()) << device->Problems().front();
        device->Stop();
    }
}

sim::DeviceSim& ConversationTest::StartDevice(sim::SimConfig config) {
    m_devices.push_back(std::make_unique<sim::DeviceSim>(config));
    sim::DeviceSim& device = *m_devices.back();
    std::string error;
    EXPECT_TRUE(device.Start(&error)) << error;
    // Replaces the previous listing, so only this device's port is listed.
    ListPorts({device.PortName()});
    m_serial.SetStopFlag(&m_sink.stop);
    return device;
}

sim::DeviceSim& ConversationTest::StartMutePort() {
    sim::SimConfig config;
    config.mute = true;
    m_devices.push_back(std::make_unique<sim::DeviceSim>(config));
    sim::DeviceSim& device = *m_devices.back();
    std::string error;
    EXPECT_TRUE(device.Start(&error)) << error;
    return device;
}

void ConversationTest::ListPorts(const std::vector<std::string>& names) {
    std::vector<PortInfo> ports;
    for (const std::string& name : names) {
        ports.push_back({name, ""});
    }
    // The lambda holds its own copy of the list and returns it on each call.
    m_serial.SetPortLister([ports] { return ports; });
}

sim::Fault MakeFault(sim::Step step, sim::FaultKind kind, int times, Bytes bytes, long block,
                     int pauseMs) {
    sim::Fault f;
    f.step = step;
    f.kind = kind;
    f.times = times;
    f.bytes = std::move(bytes);
    f.block = block;
    f.pauseMs = pauseMs;
    return f;
}
