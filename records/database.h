// A database of the units' records: an SQLite file on one station, or a PostgreSQL server that
// the stations of a line share. One row per unit, known by (run, unit): the station inserts it
// as started before the unit is written and completes it after, one transaction each; import
// loads a log into it by the same rule as records/json_lines.h pairs a log's lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/line_figures.h"
#include "records/record_store.h"
#include "records/utc.h"

namespace records {

// The schema this program writes: a `schema_version` table says which a database has, and the
// migrations from any older one are applied when it is opened for writing.
inline constexpr int SCHEMA_VERSION = 4;

struct ImportCounts {
    long added = 0;      // units that were not there
    long completed = 0;  // units there as started, now with their final record
    long unchanged = 0;  // units there already, left as they were
};

class RecordDatabase : public IRecordStore {
  public:
    // IRecordStore: Started inserts the unit's row (a row already there for the unit is an
    // error); Finished completes it, or inserts it for a unit that had no started record. Both
    // are safe from several threads.

    // Writes the units in one transaction: a unit not there is added, a final record completes a
    // unit there as started, and any other is left as it is. No unit twice in one call.
    virtual bool Import(const std::vector<UnitRecord>& units, ImportCounts* counts,
                        std::string* error) = 0;
    // Every unit whose start falls in range, with all its fields.
    virtual bool Units(const DayRange& range, std::vector<UnitRecord>* units,
                       std::string* error) = 0;
    // What the line's page sums up for the query (records/line_figures.h), read at one moment
    // of the database (one read-only transaction).
    virtual bool Line(const LineQuery& query, LineRows* rows, std::string* error) = 0;
    // What a message calls the database: its path, or its URL without a password.
    virtual std::string Name() const = 0;
};

// Why a database of a newer schema than SCHEMA_VERSION is left alone, named by name.
std::string NewerSchema(const std::string& name, int version);

enum class Access {
    Write,  // created where missing, migrated to SCHEMA_VERSION
    Read,   // as it is, never written (PostgreSQL: read-only transactions; SQLite: opened
            // read-only); one of a newer schema is refused
};

// A postgresql:// (or postgres://) URL; anything else is a file path.
bool IsDatabaseUrl(const std::string& target);
// The URL with each password replaced by "***": the user information's (all from its first ':'
// to the URL's last '@', as a password may hold an unencoded '@', '/' or '?') and the value of
// each password or sslpassword parameter, whatever the case or percent-encoding of its key. Text
// without "://" is left as it is.
std::string RedactedUrl(const std::string& url);
// A message that may name target or quote its passwords: target as RedactedUrl shows it, and each
// password, as written and percent-decoded, replaced by "***".
std::string WithoutPasswords(const std::string& text, const std::string& target);
// Whether libpq may read url's user information otherwise than RedactedUrl does (an '@' or '/'
// after its ':'), taking a piece of the password for the host, the port or the database: its
// messages, and the server's, may then hold that piece.
bool PasswordMaySplit(const std::string& url);
// Whether the file at path begins as an SQLite database does.
bool IsSqliteFile(const std::string& path);

// The database libraries this program carries, with their versions: "SQLite 3.40.1, libpq 15.18"
// (and OpenSSL's, where it is linked in).
std::string DatabaseLibraries();

// Opens the database that target names. Nothing (and a reason) when it cannot be opened or, for
// writing, written.
std::unique_ptr<RecordDatabase> OpenRecordDatabase(const std::string& target, Access access,
                                                   std::string* error);

}  // namespace records
