// The station's JSON Lines log read back: one record a line, the started line of a unit and its
// final line paired by run and unit, and the rule by which records of one unit make one row,
// shared by the report and by import into a database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/unit_record.h"

namespace records {

enum class LineKind {
    Record,      // a unit's record
    CutLine,     // {"cut_line": ...}: a line cut short by a crash, moved aside when noticed
    Blank,       // nothing but white space
    Unreadable,  // no record of ours: not JSON, or a field of the wrong kind
};

struct ParsedLine {
    LineKind kind = LineKind::Unreadable;
    UnitRecord record;    // when kind is Record
    std::string problem;  // when kind is Unreadable: what is wrong with it
};

// One line of the log. A record needs `unit`, `start` and a known `outcome`; every other field
// may be missing or null. Lines of the first versions have no `run`: such a line is a unit of
// its own, whose run is made of its start and port ("no-run START PORT"), the same each time
// the line is read.
ParsedLine ParseRecordLine(std::string_view line);

// The record as one line of JSON (no newline).
std::string RecordLine(const UnitRecord& record);

// The units of a set of records, one each, by the rule above.
class UnitMerger {
  public:
    void Add(UnitRecord record);
    // In the order their first record came.
    std::vector<UnitRecord> Units() &&;

  private:
    std::map<std::pair<std::string, long>, std::size_t> m_index;
    std::vector<UnitRecord> m_units;
};

// Whether path is a log that can be read: a regular file that opens. False with a reason.
bool LogReadable(const std::string& path, std::string* error);

// A stretch of a log's bytes: from a line's start up to, not including, another line's start (or
// the file's end).
struct LogRange {
    std::uint64_t from = 0;
    std::uint64_t to = UINT64_MAX;
};

// Reads the log at path line by line (a UTF-8 path), the lines of range only. onLine gets each
// line's number (from 1, counted from the range's start) and what it is. False with a reason when
// the file cannot be read, or holds less than the range.
bool ReadLog(const std::string& path,
             const std::function<void(long number, ParsedLine& line)>& onLine, std::string* error,
             LogRange range = {});

}  // namespace records
