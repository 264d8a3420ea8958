/*
 * Pure helpers over an image's header: the magic comparison, the block count, and the stamp as
 * text, checked and shown as a date.
 */
#include "image/image.h"

#include <algorithm>
#include <cstdio>

bool HasImageMagic(const std::uint8_t* bytes4) {
    return std::equal(IMAGE_MAGIC.begin(), IMAGE_MAGIC.end(), bytes4);
}

std::uint32_t ImageBlockCount(std::uint32_t length) {
    // Only whole blocks count: 65536 + 200 gives 1, and the last 72 bytes are dropped.
    return (length - PAYLOAD_OFFSET) >> 7;
}

std::string StampToText(std::uint32_t value) {
    char text[16];
    // 0xFFFFFFFF prints "-1". Sixteen characters hold a sign, ten digits and the terminator.
    std::snprintf(text, sizeof text, "%d", static_cast<std::int32_t>(value));
    return text;
}

namespace {

// atoi over a fixed slice: optional sign, then digits up to the first non-digit.
int AtoiSlice(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

bool IsValidStamp(std::string_view text) {
    if (text.size() != 8) {
        return false;
    }
    const int year = AtoiSlice(text.substr(0, 4));
    const int month = AtoiSlice(text.substr(4, 2));
    const int day = AtoiSlice(text.substr(6, 2));
    // "20240315" reads as 2024, 3, 15 and passes. Month and day are checked separately, so day 31
    // passes in any month.
    return year > 2013 && year <= 2114 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string FormatStamp(std::string_view text) {
    // A shorter text comes back unchanged. A longer one keeps only its first eight characters.
    if (text.size() < 8) {
        return std::string(text);
    }
    std::string out;
    out.reserve(10);
    out.append(text.substr(0, 4)).append("/").append(text.substr(4, 2)).append("/");
    out.append(text.substr(6, 2));
    return out;
}
