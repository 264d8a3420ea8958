// What every build knows of databases: which kind a target is, and how it is named.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "records/database.h"

namespace records {

bool IsDatabaseUrl(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string RedactedUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const std::size_t authorityEnd = url.find_first_of("/?", scheme + 3);
    const std::size_t at = url.rfind('@', authorityEnd);
    std::string out = url;
    if (at != std::string::npos && at > scheme) {
        const std::size_t colon = url.find(':', scheme + 3);
        if (colon != std::string::npos && colon < at) {
            out = url.substr(0, colon + 1) + "***" + url.substr(at);
        }
    }
    // A password may also come as a parameter: ...?password=secret
    for (const char* key : {"?password=", "&password="}) {
        const std::size_t p = out.find(key);
        if (p != std::string::npos) {
            const std::size_t value = p + std::strlen(key);
            const std::size_t end = out.find('&', value);
            out = out.substr(0, value) + "***" + (end == std::string::npos ? "" : out.substr(end));
        }
    }
    return out;
}

bool IsSqliteFile(const std::string& path) {
    const std::u8string u8(path.begin(), path.end());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(u8), ec)) {
        return false;  // a FIFO would keep the reader waiting for a writer
    }
    std::ifstream in(std::filesystem::path(u8), std::ios::binary);
    char head[16] = {};
    return in.read(head, sizeof head) && std::memcmp(head, "SQLite format 3", 16) == 0;
}

}  // namespace records
