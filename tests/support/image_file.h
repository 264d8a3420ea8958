// Writes DB image files for tests: a header, a payload, any length (sparse where large).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageLayout {
    std::uint16_t sizeWord = 0;
    std::string magic = "ZOLT";
    std::uint32_t stamp = 20150914;
    std::uint64_t length = 65536 + 128 * 4;  // the whole file
    std::uint8_t payloadSeed = 1;            // payload byte i = seed + i * 7 (mod 256)
};

// Writes the file and returns its path. Beyond 16 MiB the payload is left as a sparse hole.
std::string WriteImage(const std::string& path, const ImageLayout& layout);
std::vector<std::uint8_t> ExpectedPayload(const ImageLayout& layout);  // whole blocks only
// A new folder of this user's alone, in `under` (the system's temporary folder when empty).
std::string MakeTempDir(const std::string& under = {});
