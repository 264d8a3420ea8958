// The millisecond tick counter: an unsigned 32-bit count that wraps, as the waits measure time.
#pragma once

#include <cstdint>

using TickSource = std::uint32_t (*)();

// Milliseconds from an arbitrary origin (the system's tick count), wrapping at 2^32.
std::uint32_t GetTickCount32();

// Replaces the source of GetTickCount32 (tests); nullptr restores the system's.
void SetTickSource(TickSource source);
