// DB image layout and version stamps: pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/messages.h"

// A DB image: size word (offset 0, 2 bytes LE), magic (offset 2, 4 bytes), version stamp
// (offset 6, 4 bytes LE), then from PAYLOAD_OFFSET the payload, sent in BLOCK_SIZE blocks.
inline constexpr std::array<std::uint8_t, 4> IMAGE_MAGIC = {'Z', 'O', 'L', 'T'};
inline constexpr std::uint32_t PAYLOAD_OFFSET = 65536;
inline constexpr std::uint32_t BLOCK_SIZE = 128;

inline constexpr std::uint32_t SIZE_WORD_OFFSET = 0;
inline constexpr std::uint32_t MAGIC_OFFSET = 2;
inline constexpr std::uint32_t STAMP_OFFSET = 6;

// True when the four bytes read from offset 2 are exactly "ZOLT" (case counts).
bool HasImageMagic(const std::uint8_t* bytes4);

// (length - 65536) >> 7 in unsigned 32-bit arithmetic; meant for lengths of at least 65536.
std::uint32_t ImageBlockCount(std::uint32_t length);

// The stamp as "%d" prints it: the value taken as signed 32-bit.
std::string StampToText(std::uint32_t value);

// Eight characters, year 2014..2114, month 1..12, day 1..31, each part read as atoi reads it.
bool IsValidStamp(std::string_view text);

// "YYYYMMDD" -> "YYYY/MM/DD"; meant for a text that IsValidStamp accepted.
std::string FormatStamp(std::string_view text);

// Little-endian helpers for the stamp and the size word.
inline std::uint32_t StampFromBytes(const std::uint8_t* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}
