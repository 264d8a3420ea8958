// A database of the tests' own, reached straight through SQLite or libpq, beside the store
// under test: an SQLite file in a temporary folder, or a PostgreSQL database made for the test
// on the server whose URL scripts/test.sh exports in DBLOADER_TEST_POSTGRES_URL, and dropped at
// the end.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/unit_record.h"

class TestDatabase {
  public:
    using Row = std::vector<std::optional<std::string>>;

    virtual ~TestDatabase() = default;
    // What dbloader-cli takes for it: a path or a URL.
    virtual std::string Target() const = 0;
    // Runs statements; false with the reason in Error().
    virtual bool Exec(const std::string& sql) = 0;
    // The rows of a query, every value as text (NULL as none); times as the records write them
    // when the query formats them with Utc().
    virtual std::vector<Row> Query(const std::string& sql) = 0;
    // The SQL expression that gives the column's time as the log writes it.
    virtual std::string Utc(const std::string& column) const = 0;
    virtual std::string Kind() const = 0;  // "sqlite", "postgresql"
    std::string Error() const { return m_error; }

    static std::unique_ptr<TestDatabase> Sqlite(const std::string& path);
    // Whether a server is given; when not, why not (a test is skipped then).
    static bool PostgresGiven(std::string* why);
    // A new database on the server given; nothing, with the reason in *why, when it cannot be
    // made.
    static std::unique_ptr<TestDatabase> Postgres(std::string* why);
    // The server's URL with another database in it.
    static std::string WithDatabase(const std::string& url, const std::string& name);

  protected:
    std::string m_error;
};

// A TCP port of 127.0.0.1 that nothing listens on: one the system gave a socket, closed again.
int ClosedPort();

// What no message about the URLs below may show: the two halves of their passwords.
inline constexpr const char* PASSWORD_PIECES[] = {"Pa55", "w0rd"};
// URLs of a server at 127.0.0.1:port (closed) with a password made of PASSWORD_PIECES, written in
// each way libpq takes one, reads a piece of one as another part of the URL, or quotes one in its
// message; and one in upper case, which is no URL but a path.
std::vector<std::string> UrlsWithPasswords(int port);

// A unit by its run and its number.
using UnitKey = std::pair<std::string, long>;

// The units a store holds (a path or a URL, opened for reading), by run and unit; a unit there
// twice, or a store that does not open, fails the test.
std::map<UnitKey, records::UnitRecord> StoredUnits(const std::string& target);

// Each unit's last line in a log, as written (a line that is no record fails the test).
std::map<UnitKey, std::string> FinalLines(const std::string& log);
