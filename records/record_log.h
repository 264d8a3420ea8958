// The station's JSON Lines log: a started line before a unit is written and its final line after
// it, appended to a file that is never truncated, each line on disk before the station goes on.
// A reader pairs the two lines by run and unit (records/json_lines.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "records/log_file.h"
#include "records/record_store.h"

namespace records {

class RecordLog : public IRecordStore {
  public:
    // Opens (creates) the file for appending. An existing file is taken only when it is a record
    // log: empty, or every complete line a record or a set-aside line; any other is refused and
    // left as it is. A last line cut short by an earlier run that died while writing it is moved
    // into a line of its own, {"cut_line": "...", "noticed": ...} (its bytes exactly: base64,
    // with "encoding": "base64", when they are no UTF-8), so that every line stays a JSON object
    // and nothing is lost; only when the disk has room for it, the file left as it is otherwise.
    // False with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return m_file.IsOpen(); }
    bool Started(const UnitRecord& record, std::string* error) override;
    bool Finished(const UnitRecord& record, std::string* error) override;
    // Appends one record as it stands and syncs it to disk.
    bool Append(const UnitRecord& record, std::string* error);
    const std::string& Path() const { return m_file.Path(); }
    // Where the file's lines end, after the last append that succeeded: every byte before it is a
    // complete line on disk (appends are made one at a time), so a reader may take them all.
    std::uint64_t End();

  private:
    std::mutex m_mu;
    LogFile m_file;
    std::uint64_t m_end = 0;
};

// What a log file holds: where its complete lines end, and the unfinished line after them.
struct LogScan {
    std::uint64_t end = 0;
    std::string tail;
};

// Reads the whole file: every complete line must be a record, a set-aside line or blank; a tail
// longer than tailLimit bytes is no record either. False with a reason (the first line that is
// none) otherwise.
bool ScanRecordLog(LogFile& file, std::size_t tailLimit, LogScan* scan, std::string* error);

// The line that keeps an unfinished line's bytes: {"cut_line": TEXT, "noticed": NOW}, or with
// "encoding": "base64" for bytes that are no UTF-8.
std::string CutLine(const std::string& bytes);

}  // namespace records
