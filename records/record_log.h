// The station's JSON Lines log: a started line before a unit is written and its final line after
// it, appended to a file that is never truncated, each line on disk before the station goes on.
// A reader pairs the two lines by run and unit (records/json_lines.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "records/log_file.h"
#include "records/record_store.h"

namespace records {

class RecordLog : public IRecordStore {
  public:
    // Opens (creates) the file for appending. A last line cut short by an earlier run that died
    // while writing it is moved into a line of its own, {"cut_line": "...", "noticed": ...}, so
    // that every line stays a JSON object and nothing is lost. False with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return m_file.IsOpen(); }
    bool Started(const UnitRecord& record, std::string* error) override;
    bool Finished(const UnitRecord& record, std::string* error) override;
    // Appends one record as it stands and syncs it to disk.
    bool Append(const UnitRecord& record, std::string* error);

  private:
    std::mutex m_mu;
    LogFile m_file;
};

// An unfinished last line of the file (a run that died while writing it) is cut from the file and
// its bytes given back; nothing when the file ends with a line's end. A tail longer than limit
// bytes is no record of ours: false with a reason, and the file is left as it is.
bool TakeUnfinishedLine(LogFile& file, std::size_t limit, std::string* line, std::string* error);

}  // namespace records
