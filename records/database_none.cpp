// A build without database libraries (the Windows build): records stay in JSON Lines logs, which
// `dbloader-cli import` loads into the line's database on a machine that has one.
#include "records/database.h"

namespace records {

std::unique_ptr<RecordDatabase> OpenRecordDatabase(const std::string& target, Access,
                                                   std::string* error) {
    *error = "this dbloader-cli keeps records in JSON Lines logs only (--log), so it cannot use " +
             (IsDatabaseUrl(target) ? RedactedUrl(target) : target) +
             ": load the log into the database with `dbloader-cli import LOG --db TARGET` on a "
             "Linux machine that reaches it";
    return nullptr;
}

}  // namespace records
