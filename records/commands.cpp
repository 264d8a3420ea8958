#include "records/commands.h"

#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "records/database.h"
#include "records/json_lines.h"
#include "records/report.h"

namespace records {
namespace {

void Complain(const std::string& text) {
    std::fprintf(stderr, "dbloader-cli: %s\n", text.c_str());
}

// What a log's lines were, for the closing words.
struct LineCounts {
    long records = 0;
    long cut = 0;
    std::vector<std::string> unreadable;  // "line N: why"

    void Note(long number, const ParsedLine& line) {
        if (line.kind == LineKind::Record) {
            ++records;
        } else if (line.kind == LineKind::CutLine) {
            ++cut;
        } else if (line.kind == LineKind::Unreadable) {
            unreadable.push_back("line " + std::to_string(number) + ": " + line.problem);
        }
    }

    // On stderr: the lines that were no records, the first few named.
    void Warn(const std::string& log, const char* what) const {
        if (unreadable.empty()) {
            return;
        }
        std::string names;
        for (std::size_t i = 0; i < unreadable.size() && i < 5; ++i) {
            names += (i ? "; " : "") + unreadable[i];
        }
        if (unreadable.size() > 5) {
            names += "; ...";
        }
        Complain(log + ": " + std::to_string(unreadable.size()) + " line(s) are no records and " +
                 what + " (" + names + ")");
    }
};

bool Print(const std::string& text) {
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

}  // namespace

int RunReport(const ReportRequest& request) {
    DayRange range;
    GroupBy by = GroupBy::None;
    if (!DayRange::FromText(request.since, request.until, &range) ||
        !GroupByFromText(request.by, &by)) {
        Complain("the report's dates or grouping are not understood");
        return 2;
    }
    std::vector<cli::UnitRecord> units;
    std::string error;
    if (IsDatabaseUrl(request.source) || IsSqliteFile(request.source)) {
        const std::unique_ptr<RecordDatabase> db =
            OpenRecordDatabase(request.source, Access::Read, &error);
        if (db == nullptr || !db->Units(range, &units, &error)) {
            Complain(error);
            return 1;
        }
    } else {
        UnitMerger merger;
        LineCounts lines;
        const bool read = ReadLog(
            request.source,
            [&](long number, ParsedLine& line) {
                lines.Note(number, line);
                if (line.kind == LineKind::Record && range.Contains(line.record.start)) {
                    merger.Add(std::move(line.record));
                }
            },
            &error);
        if (!read) {
            Complain(error);
            return 1;
        }
        lines.Warn(request.source, "are left out of the report");
        units = std::move(merger).Units();
    }
    const Report report = MakeReport(units, by, range);
    if (!Print(request.csv ? ReportCsv(report) : ReportTable(report))) {
        Complain("cannot write the report to standard output");
        return 1;
    }
    return 0;
}

int RunImport(const std::string& log, const std::string& target) {
    if (IsSqliteFile(log)) {
        Complain(log + " is an SQLite database, not a JSON Lines log");
        return 1;
    }
    std::string error;
    if (!LogReadable(log, &error)) {
        Complain(error);  // before the database is made
        return 1;
    }
    const std::unique_ptr<RecordDatabase> db = OpenRecordDatabase(target, Access::Write, &error);
    if (db == nullptr) {
        Complain(error);
        return 1;
    }
    // A unit's started line and its final line become one row: a started record waits for its
    // final one (a station has few units in progress, so it comes within a few lines) and goes
    // in alone when none came within PAIRING_WINDOW lines. A batch holds a unit once; its
    // records further on go into a later batch, where the database applies the same rule.
    constexpr long PAIRING_WINDOW = 10000;
    ImportCounts counts;
    LineCounts lines;
    std::vector<cli::UnitRecord> batch;
    std::map<std::pair<std::string, long>, std::size_t> inBatch;  // where in batch
    std::map<std::pair<std::string, long>, std::pair<long, cli::UnitRecord>> waiting;  // line
    bool written = true;
    auto add = [&](cli::UnitRecord r) {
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
            written = db->Import(batch, &counts, &error);
        }
        batch.clear();
        inBatch.clear();
    };
    long lastLine = 0;
    const bool read = ReadLog(
        log,
        [&](long number, ParsedLine& line) {
            lastLine = number;
            lines.Note(number, line);
            if (line.kind != LineKind::Record || !written) {
                return;
            }
            cli::UnitRecord& r = line.record;
            const auto key = std::make_pair(r.run, r.unit);
            const auto wait = waiting.find(key);
            if (r.outcome == cli::OUTCOME_STARTED) {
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
        &error);
    if (read) {
        flush(lastLine, true);
    }
    if (!read || !written) {
        Complain(error);
        if (counts.added + counts.completed > 0) {
            Complain("what was written before stays in " + db->Name() +
                     "; importing the log again adds the rest");
        }
        return 1;
    }
    lines.Warn(log, "were not imported");
    Print("import: " + std::to_string(lines.records) + " records read: " +
          std::to_string(counts.added) + " units added, " + std::to_string(counts.completed) +
          " completed, " + std::to_string(counts.unchanged) + " there already" +
          (lines.cut > 0 ? ", " + std::to_string(lines.cut) + " cut line(s) passed over" : "") +
          "\n");
    return lines.unreadable.empty() ? 0 : 1;
}

}  // namespace records
