// The Windows platform layer's own pieces, open to tests.
#pragma once

#include <windows.h>

#include <cstdint>

namespace serial_platform {

// The line settings ConfigureLine applies to a port whose own settings are `reported`: raw 8N1
// at baud, with every setting that drops, alters or stalls bytes switched off, and everything
// else as the port has it.
DCB RawLineSettings(const DCB& reported, std::uint32_t baud);

}  // namespace serial_platform
