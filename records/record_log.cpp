#include "records/record_log.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "records/json_lines.h"
#include "records/utc.h"

namespace records {
namespace {

// A record line is well under a kilobyte; a tail far beyond that is no cut record.
constexpr std::size_t CUT_LINE_LIMIT = 64 * 1024;
constexpr std::size_t CHUNK = 4096;

}  // namespace

bool TakeUnfinishedLine(LogFile& file, std::size_t limit, std::string* line, std::string* error) {
    line->clear();
    std::uint64_t size = 0;
    if (!file.Size(&size, error)) {
        return false;
    }
    // From the end backwards, a chunk at a time, to the last line's end.
    std::uint64_t start = size;
    std::string tail;
    bool ended = false;
    char chunk[CHUNK];
    while (start > 0 && !ended && tail.size() <= limit) {
        const std::uint64_t from = start > CHUNK ? start - CHUNK : 0;
        const std::size_t n = static_cast<std::size_t>(start - from);
        if (!file.ReadAt(from, chunk, n, error)) {
            return false;
        }
        std::string piece(chunk, n);
        const std::size_t newline = piece.rfind('\n');
        if (newline != std::string::npos) {
            piece.erase(0, newline + 1);
            ended = true;
        }
        tail.insert(0, piece);
        start = from + (ended ? newline + 1 : 0);
    }
    if (tail.empty()) {
        return true;
    }
    if (tail.size() > limit) {
        *error = "the log " + file.Path() + " ends with more than " + std::to_string(limit) +
                 " bytes that are no line of a record log";
        return false;
    }
    if (!file.Truncate(start, error)) {
        return false;
    }
    *line = tail;
    return true;
}

bool RecordLog::Open(const std::string& path, std::string* error) {
    if (!m_file.Open(path, error)) {
        return false;
    }
    std::string cut;
    if (!TakeUnfinishedLine(m_file, CUT_LINE_LIMIT, &cut, error)) {
        return false;
    }
    if (cut.empty()) {
        return true;
    }
    nlohmann::ordered_json j;
    j["cut_line"] = cut;
    j["noticed"] = FormatUtc(std::chrono::system_clock::now());
    return m_file.Append(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                         error);
}

bool RecordLog::Append(const UnitRecord& record, std::string* error) {
    const std::string line = RecordLine(record) + "\n";
    std::lock_guard<std::mutex> lock(m_mu);
    return m_file.Append(line, error);
}

bool RecordLog::Started(const UnitRecord& record, std::string* error) {
    return Append(record, error);
}

bool RecordLog::Finished(const UnitRecord& record, std::string* error) {
    return Append(record, error);
}

}  // namespace records
