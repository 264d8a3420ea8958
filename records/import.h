// The units of a source of records (a database or a JSON Lines log), and a log loaded into a
// database: what report and import do, without their printing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/database.h"
#include "records/json_lines.h"
#include "records/unit_record.h"
#include "records/utc.h"

namespace records {

// What a log's lines were.
struct LineCounts {
    long records = 0;
    long cut = 0;
    std::vector<std::string> unreadable;  // "line N: why"

    void Note(long number, const ParsedLine& line);
    // The lines that were no records, the first few named: "3 line(s) are no records and WHAT
    // (line 2: ...; ...)"; empty when there were none.
    std::string Warning(const std::string& log, const char* what) const;
};

// One row per unit whose start falls in range, from an SQLite file, a postgresql:// URL or a log
// (whose lines are counted into lines). False with a reason when the source cannot be read.
bool ReadUnits(const std::string& source, const DayRange& range, std::vector<UnitRecord>* units,
               LineCounts* lines, std::string* error);

// Whether path can be imported: a log that can be read, and no SQLite file. False with a reason.
bool ImportableLog(const std::string& path, std::string* error);

// Loads the log (the lines of range) into the database in batches of IMPORT_BATCH units, one
// transaction each. False with a reason when the log cannot be read or the database written; what
// was written before stays. The same lines loaded again change nothing: a station's databases
// catch up from its log this way too.
bool ImportLog(const std::string& log, RecordDatabase& db, ImportCounts* counts, LineCounts* lines,
               std::string* error, LogRange range = {});

// The number of units written in one transaction by import.
inline constexpr std::size_t IMPORT_BATCH = 1000;

}  // namespace records
