// The bytes, time-outs and limits of the two conversations with the device.
#pragma once

#include <array>
#include <cstdint>

namespace wire {

inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SPACE = 0x20;

// A command is three ASCII letters, written as three single-byte writes.
using Command = std::array<std::uint8_t, 3>;
inline constexpr Command SYN = {'S', 'Y', 'N'};
inline constexpr Command WDB = {'W', 'D', 'B'};
inline constexpr Command RDY = {'R', 'D', 'Y'};
inline constexpr Command CLR = {'C', 'L', 'R'};
inline constexpr Command END = {'E', 'N', 'D'};
inline constexpr Command VDB = {'V', 'D', 'B'};
inline constexpr Command DAT = {'D', 'A', 'T'};

// Every echo and three-letter reply, and the ACKs of END, must come within this time.
inline constexpr std::uint32_t REPLY_TIMEOUT_MS = 100;
// The clear phase: the device erases its store and reports progress one byte at a time.
inline constexpr std::uint32_t CLEAR_BYTE_TIMEOUT_MS = 1000;
// A block is written to the device's store before it is acknowledged.
inline constexpr std::uint32_t BLOCK_ACK_TIMEOUT_MS = 1000;
// After a reply to a block that is neither ACK nor NAK (noise on the line just ahead of the
// device's ACK), the host listens this much longer for the ACK. A few byte times would do where
// each byte is delivered at once; a USB serial adapter holds received bytes for its latency
// timer (16 ms by default) and may hand the noise and the ACK to the host one timer apart.
inline constexpr std::uint32_t STRAY_LOOKAHEAD_MS = 20;

// One retry counter serves each header exchange. A value is sent at most five times when the
// device stays silent, and at most six times (a NAK before each resend) when it echoes wrongly.
inline constexpr std::uint8_t HEADER_SILENCE_LIMIT = 4;   // a time-out fails above this count
inline constexpr std::uint8_t HEADER_MISMATCH_LIMIT = 5;  // a wrong echo fails above this count
// A block is sent at most five times in a row; the fifth rejection fails.
inline constexpr std::uint8_t BLOCK_REJECT_LIMIT = 4;

// The version query makes at most two attempts, each from discovery on.
inline constexpr int VERSION_ATTEMPTS = 2;

}  // namespace wire
