/*
 * Writes a test image in three steps. It first writes a header area of up to 64 KiB filled with
 * 0xA5, whose first ten bytes carry the size word, four magic bytes and the stamp in little-endian
 * order. Then comes a payload pattern capped at 16 MiB, and the file is grown to its full length,
 * so the rest is a hole that reads as zeros. ExpectedPayload gives the same bytes as a reader of
 * whole 128-byte blocks would get them, and MakeTempDir makes the folders the tests write into.
 */
#include "tests/support/image_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace {

constexpr std::uint64_t kWrittenLimit = 16u << 20;

std::uint8_t PayloadByte(const ImageLayout& layout, std::uint64_t i) {
    // The sum wraps modulo 256: with seed 1, byte 37 is (1 + 259) mod 256 = 4.
    return static_cast<std::uint8_t>(layout.payloadSeed + i * 7);
}

}  // namespace

std::string WriteImage(const std::string& path, const ImageLayout& layout) {
    std::vector<std::uint8_t> head(layout.length < 65536 ? layout.length : 65536, 0xA5);
    const std::uint8_t fields[10] = {
        static_cast<std::uint8_t>(layout.sizeWord),
        static_cast<std::uint8_t>(layout.sizeWord >> 8),
        static_cast<std::uint8_t>(layout.magic.size() > 0 ? layout.magic[0] : 0),
        static_cast<std::uint8_t>(layout.magic.size() > 1 ? layout.magic[1] : 0),
        static_cast<std::uint8_t>(layout.magic.size() > 2 ? layout.magic[2] : 0),
        static_cast<std::uint8_t>(layout.magic.size() > 3 ? layout.magic[3] : 0),
        static_cast<std::uint8_t>(layout.stamp),
        static_cast<std::uint8_t>(layout.stamp >> 8),
        static_cast<std::uint8_t>(layout.stamp >> 16),
        static_cast<std::uint8_t>(layout.stamp >> 24),
    };
    // A file shorter than ten bytes keeps only the fields that fit: a length of 4 holds the size
    // word and the first two magic bytes.
    for (std::size_t i = 0; i < sizeof fields && i < head.size(); ++i) {
        head[i] = fields[i];
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    if (layout.length > 65536) {
        // The default length of 65536 + 512 writes 512 payload bytes; only lengths past 65536 + 16
        // MiB leave a hole after the payload.
        const std::uint64_t written = std::min<std::uint64_t>(layout.length - 65536, kWrittenLimit);
        std::vector<std::uint8_t> payload(written);
        for (std::uint64_t i = 0; i < written; ++i) {
            payload[i] = PayloadByte(layout, i);
        }
        out.write(reinterpret_cast<const char*>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
    }
    out.close();
    std::error_code error;
    // Growing the file leaves a hole (sparse on Linux and under Wine).
    std::filesystem::resize_file(path, layout.length, error);
    if (!out || error) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::vector<std::uint8_t> ExpectedPayload(const ImageLayout& layout) {
    if (layout.length <= 65536) {
        return {};
    }
    // Rounds down to whole 128-byte blocks: a length of 65536 + 300 gives 256 bytes, and the last
    // 44 are never counted.
    const std::uint64_t whole = (layout.length - 65536) / 128 * 128;
    std::vector<std::uint8_t> payload(whole);
    for (std::uint64_t i = 0; i < whole; ++i) {
        payload[i] = i < kWrittenLimit ? PayloadByte(layout, i) : 0;
    }
    return payload;
}

std::string MakeTempDir(const std::string& under) {
    // A new folder under a random name: create_directory fails on a name another process took.
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base =
        under.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(under);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "dbloader-test-%016llx",
                      static_cast<unsigned long long>(random()));
        const std::filesystem::path dir = base / name;
        std::error_code error;
        // create_directory returns false without an error when the name exists, so a taken name
        // just costs another try, up to 100.
        if (std::filesystem::create_directory(dir, error) && !error) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
            return dir.generic_string();
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}
