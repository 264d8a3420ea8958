// The databases this build has: SQLite files and PostgreSQL servers.
#include "records/database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include "records/postgres_database.h"
#include "records/sqlite_database.h"

namespace records {

std::string DatabaseLibraries() {
    const int pq = PQlibVersion();  // 150018 for 15.18
    std::string text = std::string("SQLite ") + sqlite3_libversion();
    // The version splits as major and minor: 150018 / 10000 gives 15, 150018 % 10000 gives 18.
    text += ", libpq " + std::to_string(pq / 10000) + "." + std::to_string(pq % 10000);
#ifdef DBLOADER_OPENSSL_VERSION
    // DBLOADER_OPENSSL_VERSION must expand to a string literal, since it is joined to the one
    // before it at compile time.
    text += ", OpenSSL " DBLOADER_OPENSSL_VERSION;
#endif
    return text;
}

std::unique_ptr<RecordDatabase> OpenRecordDatabase(const std::string& target, Access access,
                                                   std::string* error) {
    if (IsDatabaseUrl(target)) {
        return OpenPostgres(target, access, error);
    }
    return OpenSqlite(target, access, error);
}

}  // namespace records
