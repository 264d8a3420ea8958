// SHA-256 (FIPS 180-4), small and self-contained, for the station's record of the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace station {

class Sha256 {
  public:
    Sha256();
    void Update(const void* data, std::size_t n);
    // The digest; the object is spent afterwards.
    std::array<std::uint8_t, 32> Final();
    // The digest as 64 lower-case hex digits.
    std::string HexFinal();

  private:
    void Block(const std::uint8_t* p);

    std::array<std::uint32_t, 8> m_h;
    std::array<std::uint8_t, 64> m_buffer{};
    std::size_t m_fill = 0;
    std::uint64_t m_bytes = 0;
};

}  // namespace station
