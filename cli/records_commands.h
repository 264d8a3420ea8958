// dbloader-cli report and import: the records of a database or a log, summed up; a log loaded
// into a database.
#pragma once

#include <string>

namespace cli {

struct ReportRequest {
    std::string source;  // an SQLite file, a postgresql:// URL or a JSON Lines log
    std::string since;   // YYYY-MM-DD or empty
    std::string until;
    std::string by;  // "", "image", "port", "day", "station"
    bool csv = false;
};

// Prints the report on stdout; the program's exit code (1 when the source cannot be read).
int RunReport(const ReportRequest& request);

// Loads the log into the database in batches, one transaction each; says on stdout what it did.
// 1 when the database cannot be written, or some lines were no records (the others are loaded).
int RunImport(const std::string& log, const std::string& target);

}  // namespace cli
