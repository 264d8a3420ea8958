/*
 * Tracer turns each serial-port event it observes into one text line on m_out. Line prefixes the
 * event with the milliseconds since m_start, to three decimals, and flushes at once. Writes show
 * as "> " and reads as "< ", each followed by their bytes in hex from HexBytes. A transfer of zero
 * bytes writes no line.
 */
#include "cli/trace.h"

namespace cli {

// Each byte becomes its high nibble's digit and then its low nibble's, with one space before every
// byte but the first: 0x5A, 0x0F gives "5A 0F". n * 3 reserves room for every pair and space.
std::string HexBytes(const std::uint8_t* bytes, std::uint32_t n) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(n * 3);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

void Tracer::Line(const std::string& event) {
    const auto elapsed = std::chrono::steady_clock::now() - m_start;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::fprintf(m_out, "%.3f %s\n", ms, event.c_str());
    // The flush leaves each event on the stream as soon as the call returns, not held back in a
    // buffer.
    std::fflush(m_out);
}

void Tracer::OnOpen(const std::string& name, std::uint32_t baud, bool ok) {
    Line("open " + name + " " + std::to_string(baud) + (ok ? "" : " failed"));
}

void Tracer::OnWrite(const std::uint8_t* bytes, std::uint32_t n) {
    // An empty transfer leaves no line at all, not a bare "> ".
    if (n > 0) {
        Line("> " + HexBytes(bytes, n));
    }
}

void Tracer::OnRead(const std::uint8_t* bytes, std::uint32_t n) {
    if (n > 0) {
        Line("< " + HexBytes(bytes, n));
    }
}

void Tracer::OnLowLatency(serial_platform::LowLatency answer) {
    using serial_platform::LowLatency;
    const char* said = answer == LowLatency::Taken       ? "taken"
                       : answer == LowLatency::AlreadyOn ? "already on"
                                                         : "not taken";
    Line(std::string("low latency requested: ") + said);
}

}  // namespace cli
