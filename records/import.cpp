#include "records/import.h"

#include <map>
#include <utility>

namespace records {

void LineCounts::Note(long number, const ParsedLine& line) {
    if (line.kind == LineKind::Record) {
        ++records;
    } else if (line.kind == LineKind::CutLine) {
        ++cut;
    } else if (line.kind == LineKind::Unreadable) {
        unreadable.push_back("line " + std::to_string(number) + ": " + line.problem);
    }
}

std::string LineCounts::Warning(const std::string& log, const char* what) const {
    if (unreadable.empty()) {
        return {};
    }
    std::string names;
    for (std::size_t i = 0; i < unreadable.size() && i < 5; ++i) {
        names += (i ? "; " : "") + unreadable[i];
    }
    if (unreadable.size() > 5) {
        names += "; ...";
    }
    return log + ": " + std::to_string(unreadable.size()) + " line(s) are no records and " + what +
           " (" + names + ")";
}

bool ReadUnits(const std::string& source, const DayRange& range, std::vector<UnitRecord>* units,
               LineCounts* lines, std::string* error) {
    if (IsDatabaseUrl(source) || IsSqliteFile(source)) {
        const std::unique_ptr<RecordDatabase> db = OpenRecordDatabase(source, Access::Read, error);
        return db != nullptr && db->Units(range, units, error);
    }
    UnitMerger merger;
    const bool read = ReadLog(
        source,
        [&](long number, ParsedLine& line) {
            lines->Note(number, line);
            if (line.kind == LineKind::Record && range.Contains(line.record.start)) {
                merger.Add(std::move(line.record));
            }
        },
        error);
    if (read) {
        *units = std::move(merger).Units();
    }
    return read;
}

bool ImportableLog(const std::string& path, std::string* error) {
    if (IsSqliteFile(path)) {
        *error = path + " is an SQLite database, not a JSON Lines log";
        return false;
    }
    return LogReadable(path, error);
}

bool ImportLog(const std::string& log, RecordDatabase& db, ImportCounts* counts, LineCounts* lines,
               std::string* error, LogRange range) {
    // A unit's started line and its final line become one row: a started record waits for its
    // final one (a station has few units in progress, so it comes within a few lines) and goes
    // in alone when none came within PAIRING_WINDOW lines. A batch holds a unit once; its
    // records further on go into a later batch, where the database applies the same rule.
    constexpr long PAIRING_WINDOW = 10000;
    std::vector<UnitRecord> batch;
    std::map<std::pair<std::string, long>, std::size_t> inBatch;                  // where in batch
    std::map<std::pair<std::string, long>, std::pair<long, UnitRecord>> waiting;  // line
    bool written = true;
    auto add = [&](UnitRecord r) {
        const auto [at, added] = inBatch.try_emplace(std::make_pair(r.run, r.unit), batch.size());
        if (!added) {
            if (Completes(batch[at->second], r)) {
                batch[at->second] = std::move(r);
            }
            return;
        }
        batch.push_back(std::move(r));
    };
    // The batch into the database, with the started records that waited long enough (all of
    // them at the end).
    auto flush = [&](long line, bool end) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (end || it->second.first < line - PAIRING_WINDOW) {
                add(std::move(it->second.second));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (written && !batch.empty()) {
            written = db.Import(batch, counts, error);
        }
        batch.clear();
        inBatch.clear();
    };
    long lastLine = 0;
    const bool read = ReadLog(
        log,
        [&](long number, ParsedLine& line) {
            lastLine = number;
            lines->Note(number, line);
            if (line.kind != LineKind::Record || !written) {
                return;
            }
            UnitRecord& r = line.record;
            const auto key = std::make_pair(r.run, r.unit);
            const auto wait = waiting.find(key);
            if (r.outcome == Outcome::Started) {
                if (wait == waiting.end() && inBatch.count(key) == 0) {
                    waiting.emplace(key, std::make_pair(number, std::move(r)));
                }
                return;
            }
            if (wait != waiting.end()) {
                waiting.erase(wait);  // the final record completes it
            }
            add(std::move(r));
            if (batch.size() >= IMPORT_BATCH) {
                flush(number, false);
            }
        },
        error, range);
    if (read) {
        flush(lastLine, true);
    }
    return read && written;
}

}  // namespace records
