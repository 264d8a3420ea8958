#include "records/record_log.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_lines.h"
#include "records/utc.h"

namespace records {
namespace {

// A record line is well under a kilobyte; a tail far beyond that is no cut record.
constexpr std::size_t CUT_LINE_LIMIT = 64 * 1024;
// A complete line of a record log: a record holds at most some 10 KB of text (escaped, more).
constexpr std::size_t MAX_LINE = 1024 * 1024;
constexpr std::size_t CHUNK = 4096;
// Room left beside a rewrite of the log's tail: the file system's own blocks.
constexpr std::uint64_t ROOM_TO_SPARE = 64 * 1024;

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, up to U+10FFFF).
bool IsUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;  // the continuation bytes
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            n = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (n > s.size() - i - 1) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += n + 1;
    }
    return true;
}

std::string Base64(const std::string& bytes) {
    static const char* const DIGITS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) {
            out += DIGITS[(v >> shift) & 0x3F];
        }
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += DIGITS[(v >> 18) & 0x3F];
        out += DIGITS[(v >> 12) & 0x3F];
        out += i + 1 < bytes.size() ? DIGITS[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

bool ScanRecordLog(LogFile& file, std::size_t tailLimit, LogScan* scan, std::string* error) {
    std::uint64_t size = 0;
    if (!file.Size(&size, error)) {
        return false;
    }
    std::vector<char> chunk(CHUNK * 16);
    std::string line;
    long number = 0;
    std::uint64_t at = 0;
    while (at < size) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        if (!file.ReadAt(at, chunk.data(), n, error)) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                line += chunk[i];
                if (line.size() > tailLimit && line.size() > MAX_LINE) {
                    *error = file.Path() + " is no record log (line " + std::to_string(number + 1) +
                             " is longer than any record): it is left as it is";
                    return false;
                }
                continue;
            }
            ++number;
            const ParsedLine parsed = ParseRecordLine(line);
            if (parsed.kind == LineKind::Unreadable) {
                *error = file.Path() + " is no record log (line " + std::to_string(number) + ": " +
                         parsed.problem + "): it is left as it is";
                return false;
            }
            line.clear();
            scan->end = at + i + 1;
        }
        at += n;
    }
    if (line.size() > tailLimit) {
        *error = "the log " + file.Path() + " ends with more than " + std::to_string(tailLimit) +
                 " bytes that are no line of a record log";
        return false;
    }
    scan->tail = std::move(line);
    return true;
}

std::string CutLine(const std::string& bytes) {
    nlohmann::ordered_json j;
    if (IsUtf8(bytes)) {
        j["cut_line"] = bytes;
    } else {
        j["cut_line"] = Base64(bytes);
        j["encoding"] = "base64";
    }
    j["noticed"] = FormatUtc(std::chrono::system_clock::now());
    return j.dump();
}

bool RecordLog::Open(const std::string& path, std::string* error) {
    if (!m_file.Open(path, error)) {
        return false;
    }
    LogScan scan;
    if (!ScanRecordLog(m_file, CUT_LINE_LIMIT, &scan, error)) {
        return false;
    }
    if (scan.tail.empty()) {
        m_end = scan.end;
        return true;
    }
    // The tail's place is cut and the line that keeps it appended: only with room for that line
    // and more, and the tail put back should the append fail after all.
    const std::string kept = CutLine(scan.tail) + "\n";
    std::uint64_t free = 0;
    if (!m_file.FreeBytes(&free, error)) {
        return false;
    }
    if (free < kept.size() + ROOM_TO_SPARE) {
        *error = "the disk of the log " + path + " has " + std::to_string(free) +
                 " bytes free; setting its unfinished last line aside needs " +
                 std::to_string(kept.size() + ROOM_TO_SPARE) + ": it is left as it is";
        return false;
    }
    if (!m_file.Truncate(scan.end, error)) {
        return false;
    }
    if (!m_file.Append(kept, error)) {
        std::string ignored;
        m_file.Truncate(scan.end, &ignored);
        m_file.Append(scan.tail, &ignored);
        return false;
    }
    m_end = scan.end + kept.size();
    return true;
}

bool RecordLog::Append(const UnitRecord& record, std::string* error) {
    const std::string line = RecordLine(record) + "\n";
    std::lock_guard<std::mutex> lock(m_mu);
    std::size_t written = 0;
    if (m_file.Append(line, error, &written)) {
        std::string ignored;
        std::uint64_t size = 0;
        m_end = m_file.Size(&size, &ignored) ? size : m_end + line.size();
        return true;
    }
    // A disk that filled up part way: the part written is taken back, so that the log ends with
    // a whole line and no later run finds a cut record (only while it is the file's end: another
    // station's line after it stays).
    std::string ignored;
    std::uint64_t size = 0;
    if (written > 0 && m_file.Size(&size, &ignored) && size >= written) {
        std::string end(written, '\0');
        if (m_file.ReadAt(size - written, end.data(), written, &ignored) &&
            end == line.substr(0, written)) {
            m_file.Truncate(size - written, &ignored);
        }
    }
    std::uint64_t free = 0;
    if (m_file.FreeBytes(&free, &ignored)) {
        *error += " (the record needs " + std::to_string(line.size()) + " bytes; the disk has " +
                  std::to_string(free) + " free)";
    }
    return false;
}

std::uint64_t RecordLog::End() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_end;
}

bool RecordLog::Started(const UnitRecord& record, std::string* error) {
    return Append(record, error);
}

bool RecordLog::Finished(const UnitRecord& record, std::string* error) {
    return Append(record, error);
}

}  // namespace records
