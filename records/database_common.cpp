// What every build knows of databases: which kind a target is, and how it is named.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "records/database.h"

namespace records {
namespace {

constexpr const char* MASK = "***";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// %XX decoded; a % that begins no such escape stays as it is.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool IsPasswordKey(std::string_view key) {
    std::string k = PercentDecoded(key);
    std::transform(k.begin(), k.end(), k.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return k == "password" || k == "sslpassword";
}

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of the URL

// Where the URL holds passwords. The user information is all between "://" and the last '@':
// libpq ends it at the first '@' or '/', but a password may hold either unencoded (libpq then
// reads a piece of it as the host, the port or the database), and '?', '#' and ':' it takes as
// they are. Each parameter whose key is password or sslpassword in any case or percent-encoding,
// wherever a '?' or '&' begins one, to the next '&'.
std::vector<Span> PasswordSpans(const std::string& url) {
    std::vector<Span> spans;
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return spans;
    }
    const std::size_t start = scheme + 3;
    const std::size_t at = url.rfind('@');
    if (at != std::string::npos && at >= start) {
        const std::size_t colon = url.find(':', start);
        if (colon < at) {
            spans.emplace_back(colon + 1, at);
        }
    }
    for (std::size_t p = url.find_first_of("?&", start); p != std::string::npos;
         p = url.find_first_of("?&", p + 1)) {
        const std::size_t eq = url.find_first_of("=&", p + 1);
        if (eq == std::string::npos || url[eq] != '=' ||
            !IsPasswordKey(std::string_view(url).substr(p + 1, eq - p - 1))) {
            continue;
        }
        const std::size_t end = url.find('&', eq + 1);
        spans.emplace_back(eq + 1, end == std::string::npos ? url.size() : end);
    }
    return spans;
}

// The spans in order, those that overlap or touch made one.
std::vector<Span> Merged(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (!merged.empty() && s.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, s.second);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

}  // namespace

std::string NewerSchema(const std::string& name, int version) {
    return "the database " + name + " has the schema of a newer dbloader (" +
           std::to_string(version) + "; this one knows up to " + std::to_string(SCHEMA_VERSION) +
           "): it is left as it is";
}

bool IsDatabaseUrl(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string RedactedUrl(const std::string& url) {
    std::string out;
    std::size_t from = 0;
    for (const Span& s : Merged(PasswordSpans(url))) {
        out += url.substr(from, s.first - from) + MASK;
        from = s.second;
    }
    return out + url.substr(from);
}

std::string WithoutPasswords(const std::string& text, const std::string& target) {
    const std::vector<Span> spans = PasswordSpans(target);
    if (spans.empty()) {
        return text;
    }
    // The target named whole, as RedactedUrl names it.
    const std::string redacted = RedactedUrl(target);
    std::string named;
    std::size_t from = 0;
    for (std::size_t at = text.find(target); at != std::string::npos;
         at = text.find(target, from)) {
        named += text.substr(from, at - from) + redacted;
        from = at + target.size();
    }
    named += text.substr(from);
    // Then every byte of every occurrence of a password, each as written and percent-decoded,
    // and of those that touch as one; a run of such bytes becomes one mask.
    std::vector<Span> all = spans;
    for (const Span& s : Merged(spans)) {
        all.push_back(s);
    }
    std::vector<bool> secret(named.size());
    for (const Span& s : all) {
        const std::string raw = target.substr(s.first, s.second - s.first);
        for (const std::string& form : {raw, PercentDecoded(raw)}) {
            for (std::size_t at = form.empty() ? std::string::npos : named.find(form);
                 at != std::string::npos; at = named.find(form, at + 1)) {
                std::fill_n(secret.begin() + static_cast<std::ptrdiff_t>(at), form.size(), true);
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (!secret[i]) {
            out += named[i];
        } else if (i == 0 || !secret[i - 1]) {
            out += MASK;
        }
    }
    return out;
}

bool PasswordMaySplit(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t at = url.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme + 3) {
        return false;
    }
    const std::string_view userinfo = std::string_view(url).substr(scheme + 3, at - scheme - 3);
    return userinfo.find(':') != std::string_view::npos &&
           userinfo.find_first_of("@/") != std::string_view::npos;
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
