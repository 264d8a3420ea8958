/*
 * Carries out the report and import commands over the records library, turning each failure into a
 * complaint line and an exit code. RunReport parses the date range and the grouping, reads the
 * units from a database or a log, warns about lines it left out, then prints a table or CSV.
 * RunImport checks the log before it opens the database for writing, imports it and prints counts.
 * Lines that were no records make the exit code 1 even when every other record was loaded.
 */
#include "cli/records_commands.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "cli/program.h"
#include "records/database.h"
#include "records/import.h"
#include "records/report.h"

namespace cli {
namespace {

// Every byte of text, a NUL too.
bool Print(const std::string& text) {
    // fwrite with an explicit size also writes embedded NULs; the flush makes a failed write show
    // up here rather than at exit.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

void Warn(const records::LineCounts& lines, const std::string& log, const char* what) {
    // Warning gives empty text when no line was left out, and then nothing is said.
    const std::string warning = lines.Warning(log, what);
    if (!warning.empty()) {
        Complain(warning);
    }
}

}  // namespace

int RunReport(const ReportRequest& request) {
    records::DayRange range;
    records::GroupBy by = records::GroupBy::None;
    // Either text failing to parse is a usage error, exit code 2, returned before the source is
    // read.
    if (!records::DayRange::FromText(request.since, request.until, &range) ||
        !records::GroupByFromText(request.by, &by)) {
        Complain("the report's dates or grouping are not understood");
        return EXIT_USAGE;
    }
    std::vector<records::UnitRecord> units;
    records::LineCounts lines;
    std::string error;
    if (!records::ReadUnits(request.source, range, &units, &lines, &error)) {
        // A database's messages come without passwords; a URL mistyped is read as a log's path,
        // and named whole.
        Complain(records::IsDatabaseUrl(request.source)
                     ? error
                     : records::WithoutPasswords(error, request.source));
        return EXIT_JOB_FAILED;
    }
    // Lines that could not be read are only warned about; the report is still made from the
    // others.
    Warn(lines, request.source, "are left out of the report");
    const records::Report report = records::MakeReport(units, by, range);
    // Table or CSV, the whole report is written in one call, so a failed write gives exit code 1.
    if (!Print(request.csv ? records::ReportCsv(report) : records::ReportTable(report))) {
        Complain("cannot write the report to standard output");
        return EXIT_JOB_FAILED;
    }
    return EXIT_OK;
}

int RunImport(const std::string& log, const std::string& target) {
    std::string error;
    // A log that cannot be imported ends the command with exit code 1.
    if (!records::ImportableLog(log, &error)) {
        Complain(error);  // before the database is made
        return EXIT_JOB_FAILED;
    }
    const std::unique_ptr<records::RecordDatabase> db =
        records::OpenRecordDatabase(target, records::Access::Write, &error);
    if (db == nullptr) {
        Complain(error);
        return EXIT_JOB_FAILED;
    }
    records::ImportCounts counts;
    records::LineCounts lines;
    // On failure, counts hold what was already written; as each batch is its own transaction, that
    // work stays in the database.
    if (!records::ImportLog(log, *db, &counts, &lines, &error)) {
        Complain(error);
        if (counts.added + counts.completed > 0) {
            Complain("what was written before stays in " + db->Name() +
                     "; importing the log again adds the rest");
        }
        return EXIT_JOB_FAILED;
    }
    Warn(lines, log, "were not imported");
    // Print's result is not checked here, so a failed write to stdout does not change the exit
    // code.
    Print("import: " + std::to_string(lines.records) + " records read: " +
          std::to_string(counts.added) + " units added, " + std::to_string(counts.completed) +
          " completed, " + std::to_string(counts.unchanged) + " there already" +
          (lines.cut > 0 ? ", " + std::to_string(lines.cut) + " cut line(s) passed over" : "") +
          "\n");
    // Cut lines are only mentioned; unreadable lines make the exit code 1 although every other
    // record was loaded.
    return lines.unreadable.empty() ? EXIT_OK : EXIT_JOB_FAILED;
}

}  // namespace cli
