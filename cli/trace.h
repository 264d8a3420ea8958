// --trace: one line per event on a stream, stamped with milliseconds since the program began.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "serial/serial_port.h"

namespace cli {

// "53 59 4E": the bytes as upper-case hex pairs separated by spaces.
std::string HexBytes(const std::uint8_t* bytes, std::uint32_t n);

class Tracer : public ISerialObserver {
  public:
    Tracer(std::FILE* out, std::chrono::steady_clock::time_point start)
        : m_out(out), m_start(start) {}

    void Line(const std::string& event);

    void OnOpen(const std::string& name, std::uint32_t baud, bool ok) override;
    void OnClose() override { Line("close"); }
    void OnPurge() override { Line("purge"); }
    void OnWrite(const std::uint8_t* bytes, std::uint32_t n) override;
    void OnRead(const std::uint8_t* bytes, std::uint32_t n) override;
    // "low latency requested: taken" (or "already on", "not taken").
    void OnLowLatency(serial_platform::LowLatency answer) override;

  private:
    std::FILE* m_out;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace cli
