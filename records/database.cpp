// The databases this build has: SQLite files and PostgreSQL servers.
#include "records/database.h"

#include "records/postgres_database.h"
#include "records/sqlite_database.h"

namespace records {

std::unique_ptr<RecordDatabase> OpenRecordDatabase(const std::string& target, Access access,
                                                   std::string* error) {
    if (IsDatabaseUrl(target)) {
        return OpenPostgres(target, access, error);
    }
    return OpenSqlite(target, access, error);
}

}  // namespace records
