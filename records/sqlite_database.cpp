/*
 * Keeps unit records in an SQLite file through RecordDatabase. OpenSqlite creates a SqliteDatabase
 * and opens it. Open checks the path and opens the file read-only or read-write; for writing it
 * also sets WAL and FULL sync, migrates the schema in one transaction and prepares the statements
 * reused by every write. Started, Finished and Import run those statements inside Transaction,
 * which Retried repeats while another connection holds the lock. Units and Line read rows back
 * through ReadRecord or through grouped queries. Every public call except Name locks one mutex, so
 * calls from several threads take turns on the one connection.
 */
#include "records/sqlite_database.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "records/record_fields.h"
#include "records/schema.h"

namespace records {
namespace {

using Clock = std::chrono::steady_clock;

// One wait of SQLite's for a lock another connection holds (another station writing), and how
// long a write is tried again in all before it fails.
constexpr int BUSY_TIMEOUT_MS = 2000;
// Each try may itself wait up to BUSY_TIMEOUT_MS inside SQLite; Retried checks this overall
// deadline after each busy failure.
constexpr auto BUSY_LIMIT = std::chrono::seconds(20);

// Extended result codes are turned on at open, so the low byte holds the primary code, e.g.
// SQLITE_BUSY_SNAPSHOT reduces to SQLITE_BUSY.
bool IsBusy(int rc) {
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

// Owns one prepared statement and finalizes it on destruction; copying is deleted so the statement
// cannot be finalized twice.
class Statement {
  public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int Prepare(sqlite3* db, const std::string& sql) {
        // A statement prepared earlier is finalized first, so preparing again does not leak the
        // old one.
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
    }
    sqlite3_stmt* get() const { return m_stmt; }
    void Reset() {
        sqlite3_reset(m_stmt);
        // Clearing the bindings matters: a field that BindRecord skips is then NULL, not the
        // previous record's value.
        sqlite3_clear_bindings(m_stmt);
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

void BindText(sqlite3_stmt* s, int i, const std::string& text) {
    // Empty text is stored as NULL; SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    if (text.empty()) {
        sqlite3_bind_null(s, i);
    } else {
        sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
}

// The record's fields as ?1, ?2, ... in the order of ColumnList.
void BindRecord(sqlite3_stmt* s, const UnitRecord& r) {
    // SQLite's parameters start at 1; i advances before a skip, so every field keeps its position.
    int i = 0;
    for (const Field& field : RecordFields()) {
        ++i;
        const FieldValue v = field.get(r);
        // A key field is bound even when it reads as null.
        if (v.null && field.presence != Presence::Key) {
            continue;  // bound as NULL
        }
        switch (field.type) {
            case FieldType::Text:
                sqlite3_bind_text(s, i, v.text.data(), static_cast<int>(v.text.size()),
                                  SQLITE_TRANSIENT);
                break;
            case FieldType::Integer:
                sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v.integer));
                break;
            case FieldType::Real:
                sqlite3_bind_double(s, i, v.real);
                break;
            case FieldType::Time:
                BindText(s, i, FormatUtc(v.time));
                break;
        }
    }
}

// The length comes from column_bytes, so text with a NUL inside is kept whole; NULL gives empty
// text.
std::string ColumnText(sqlite3_stmt* s, int i) {
    const unsigned char* text = sqlite3_column_text(s, i);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

bool IsNull(sqlite3_stmt* s, int i) {
    return sqlite3_column_type(s, i) == SQLITE_NULL;
}

// A row of SELECT ColumnList(); false when a value is none of its field (a time that is no
// time).
bool ReadRecord(sqlite3_stmt* s, UnitRecord* r) {
    int i = 0;
    for (const Field& field : RecordFields()) {
        // Columns are 0-based when read, while parameters are 1-based when bound.
        const int column = i++;
        FieldValue v;
        if (!IsNull(s, column)) {
            v.null = false;
            switch (field.type) {
                case FieldType::Text:
                    v.text = ColumnText(s, column);
                    break;
                case FieldType::Integer:
                    v.integer = static_cast<std::uint64_t>(sqlite3_column_int64(s, column));
                    break;
                case FieldType::Real:
                    v.real = sqlite3_column_double(s, column);
                    break;
                case FieldType::Time:
                    if (!ParseUtc(ColumnText(s, column), &v.time)) {
                        return false;
                    }
                    break;
            }
        }
        // set also receives NULL columns, as v.null, and may refuse them.
        if (!field.set(*r, v)) {
            return false;
        }
    }
    return true;
}

class SqliteDatabase : public RecordDatabase {
  public:
    // A path with "://" in it may be a URL mistyped, with its password: messages show it without.
    explicit SqliteDatabase(std::string path)
        : m_path(std::move(path)), m_name(RedactedUrl(m_path)) {}
    // The statements are finalized after this, and close_v2 closes the file once they are.
    ~SqliteDatabase() override { sqlite3_close_v2(m_db); }

    bool Open(Access access, std::string* error) {
        namespace fs = std::filesystem;
        // The bytes are taken as UTF-8 by std::filesystem, not in the locale's encoding.
        const std::u8string u8(m_path.begin(), m_path.end());
        std::error_code ec;
        const fs::file_status status = fs::status(fs::path(u8), ec);
        // These checks come before sqlite3_open_v2, which would otherwise create or touch the
        // file. An empty regular file passes, and a missing file passes only for writing, where
        // SQLite creates it.
        if (fs::exists(status)) {
            // A FIFO would leave SQLite waiting for a writer; a folder or a device is no
            // database; and a log given by mistake is not to be touched.
            if (!fs::is_regular_file(status)) {
                *error = "the database " + m_name + " is no regular file";
                return false;
            }
            if (fs::file_size(fs::path(u8), ec) > 0 && !IsSqliteFile(m_path)) {
                *error = m_name + " is no SQLite database (a JSON Lines log goes to --log)";
                return false;
            }
        } else if (access == Access::Read) {
            *error = "cannot read the database " + m_name + ": no such file";
            return false;
        }
        const int flags = access == Access::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                  : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            // The system's error is preferred when there is one; SQLite may hand back a handle
            // even when the open fails.
            const int systemError = m_db != nullptr ? sqlite3_system_errno(m_db) : 0;
            *error = "cannot open the database " + m_name + ": " +
                     (systemError != 0 ? std::strerror(systemError) : Message());
            return false;
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, BUSY_TIMEOUT_MS);
        if (access == Access::Read) {
            m_readOnly = true;
            return CheckVersion(error);
        }
        if (sqlite3_db_readonly(m_db, "main") == 1) {
            *error = "the database " + m_name + " may not be written";
            return false;
        }
        // WAL: readers never wait for the writer, and one station's write waits for the other's
        // for a moment only. FULL: a unit's row is on disk when its transaction ends.
        std::string mode;
        if (!Retried([&] { return Pragma("PRAGMA journal_mode=WAL", &mode); }, error, "open") ||
            !Retried([&] { return Pragma("PRAGMA synchronous=FULL", nullptr); }, error, "open")) {
            return false;
        }
        if (mode != "wal") {
            *error = "the database " + m_name + " cannot be put into WAL mode (it is " + mode + ")";
            return false;
        }
        std::string problem;
        // problem carries Migrate's message about a newer schema, which is more useful than the
        // transaction's generic error.
        if (!Transaction([&] { return Migrate(&problem); }, error, "set up")) {
            if (!problem.empty()) {
                *error = problem;
            }
            return false;
        }
        std::string values = "VALUES (";
        // With three fields this gives "VALUES (?1, ?2, ?3)", in ColumnList's order.
        for (std::size_t i = 1; i <= RecordFields().size(); ++i) {
            values += (i > 1 ? ", ?" : "?") + std::to_string(i);
        }
        values += ")";
        // The insert does nothing on a conflict, so sqlite3_changes tells a new row from an
        // existing one. The update touches only a row still marked 'started', so a final row is
        // never overwritten.
        if (m_insert.Prepare(m_db, "INSERT INTO units (" + ColumnList() + ") " + values +
                                       " ON CONFLICT (run, unit) DO NOTHING") != SQLITE_OK ||
            m_complete.Prepare(m_db, "UPDATE units SET " + SetList("") + " WHERE " +
                                         KeyCondition("?") + " AND outcome = 'started'") !=
                SQLITE_OK) {
            *error = "cannot use the database " + m_name + ": " + Message();
            return false;
        }
        return true;
    }

    bool Started(const UnitRecord& record, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        if (ReadOnly(error)) {
            return false;
        }
        bool added = false;
        std::string problem;
        const bool ok = Transaction(
            [&] {
                const int rc = Put(m_insert, record);
                // Read inside the body, right after the insert, because sqlite3_changes reports
                // the connection's last statement and the body may run again on a retry.
                added = sqlite3_changes(m_db) == 1;
                return rc;
            },
            error, "write to");
        // A started record for a unit already in the table is an error here, whereas Write would
        // count it as unchanged.
        if (ok && !added) {
            *error = "the database " + m_name + " has unit " + std::to_string(record.unit) +
                     " of run " + record.run + " already";
            return false;
        }
        return ok;
    }

    bool Finished(const UnitRecord& record, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        if (ReadOnly(error)) {
            return false;
        }
        ImportCounts ignored;
        // Write inserts a final record whose unit has no row, completes a started row, or leaves a
        // final row as it is and still returns true; its counts are dropped.
        return Transaction([&] { return Write(record, &ignored); }, error, "write to");
    }

    bool Import(const std::vector<UnitRecord>& units, ImportCounts* counts,
                std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        if (ReadOnly(error)) {
            return false;
        }
        ImportCounts batch;
        const bool ok = Transaction(
            [&] {
                // The counts are reset on every try, because Retried may run the body again after
                // a rollback.
                batch = {};
                for (const UnitRecord& u : units) {
                    const int rc = Write(u, &batch);
                    if (rc != SQLITE_OK) {
                        return rc;
                    }
                }
                return SQLITE_OK;
            },
            error, "write to");
        // The caller's counts grow only after the commit, and they are added to rather than
        // replaced, so they can sum several imports.
        if (ok) {
            counts->added += batch.added;
            counts->completed += batch.completed;
            counts->unchanged += batch.unchanged;
        }
        return ok;
    }

    bool Units(const DayRange& range, std::vector<UnitRecord>* units, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        // "1 = 1" lets each bound be appended with AND. The bounds are numbered ?1 and ?2, so
        // either one can be bound alone, giving the half-open span [from, before). The times
        // compare as text in the sortable form they are stored in.
        std::string sql = "SELECT " + SelectList() + " FROM units WHERE 1 = 1";
        const std::optional<Time> from = range.From();
        const std::optional<Time> before = range.Before();
        if (from) {
            sql += " AND start_time >= ?1";
        }
        if (before) {
            sql += " AND start_time < ?2";
        }
        Statement select;
        if (select.Prepare(m_db, sql) != SQLITE_OK) {
            *error = "cannot read the database " + m_name + ": " + Message();
            return false;
        }
        if (from) {
            BindText(select.get(), 1, FormatUtc(*from));
        }
        if (before) {
            BindText(select.get(), 2, FormatUtc(*before));
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            UnitRecord r;
            if (!ReadRecord(select.get(), &r)) {
                *error = "the database " + m_name + " has a unit whose time is no time";
                return false;
            }
            // Rows are appended to units, which is not cleared first.
            units->push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) {
            *error = "cannot read the database " + m_name + ": " + Message();
            return false;
        }
        return true;
    }

    bool Line(const LineQuery& query, LineRows* rows, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        const std::string cell = CellColumn(m_version);
        const std::string inSpan = " FROM units WHERE start_time >= ?1 AND start_time < ?2";
        bool bad = false;
        // Each statement with its times bound, row by row; false when one cannot be read.
        auto read = [&](const std::string& sql, Time from, std::optional<Time> before, auto&& row) {
            Statement s;
            if (s.Prepare(m_db, sql) != SQLITE_OK) {
                return false;
            }
            BindText(s.get(), 1, FormatUtc(from));
            if (before) {
                BindText(s.get(), 2, FormatUtc(*before));
            }
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                bad = bad || !row(s.get());
            }
            return rc == SQLITE_DONE;
        };
        auto outcome = [](sqlite3_stmt* s, int i, Outcome* o) {
            return OutcomeFromWord(ColumnText(s, i), o);
        };
        // One moment of the file for all of it.
        if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = "cannot read the database " + m_name + ": " + Message();
            return false;
        }
        const bool ok =
            read("SELECT host, " + cell + ", outcome, count(*)" + inSpan + " GROUP BY 1, 2, 3",
                 query.span.from, query.span.before,
                 [&](sqlite3_stmt* s) {
                     LineRows::Count c{ColumnText(s, 0), ColumnText(s, 1), Outcome::Started,
                                       static_cast<long>(sqlite3_column_int64(s, 3))};
                     rows->counts.push_back(c);
                     return outcome(s, 2, &rows->counts.back().outcome);
                 }) &&
            read("SELECT host, " + cell +
                     ", start_time, end_time, outcome FROM (SELECT *, "
                     "row_number() OVER (PARTITION BY host, " +
                     cell + " ORDER BY start_time DESC, run DESC, unit DESC) AS latest" + inSpan +
                     ") WHERE latest = 1",
                 query.span.from, query.span.before,
                 [&](sqlite3_stmt* s) {
                     LineRows::Last l;
                     l.host = ColumnText(s, 0);
                     l.cell = ColumnText(s, 1);
                     Time end;
                     if (!ParseUtc(ColumnText(s, 2), &l.start) || !outcome(s, 4, &l.outcome) ||
                         (!IsNull(s, 3) && !ParseUtc(ColumnText(s, 3), &end))) {
                         return false;
                     }
                     if (!IsNull(s, 3)) {
                         l.end = end;
                     }
                     rows->last.push_back(std::move(l));
                     return true;
                 }) &&
            read("SELECT step, reason, block, count(*)" + inSpan +
                     " AND outcome = 'failed' GROUP BY 1, 2, 3",
                 query.span.from, query.span.before,
                 [&](sqlite3_stmt* s) {
                     LineRows::Reason r{ColumnText(s, 0), ColumnText(s, 1), std::nullopt,
                                        static_cast<long>(sqlite3_column_int64(s, 3))};
                     if (!IsNull(s, 2)) {
                         r.block = static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
                     }
                     rows->reasons.push_back(std::move(r));
                     return true;
                 }) &&
            // The stations' last records and the day's chart: once an update.
            (!query.lineWide ||
             (read("SELECT host, max(coalesce(end_time, start_time)) FROM units WHERE start_time "
                   ">= ?1 GROUP BY 1",
                   query.seenSince, std::nullopt,
                   [&](sqlite3_stmt* s) {
                       LineRows::Seen seen{ColumnText(s, 0), {}};
                       rows->seen.push_back(seen);
                       return ParseUtc(ColumnText(s, 1), &rows->seen.back().last);
                   }) &&
              read("SELECT CAST(substr(start_time, 12, 2) AS INTEGER), count(*)" + inSpan +
                       " AND outcome = 'written' GROUP BY 1",
                   query.day.from, query.day.before, [&](sqlite3_stmt* s) {
                       const sqlite3_int64 hour = sqlite3_column_int64(s, 0);
                       // An hour outside 0–23 counts as a bad row instead of indexing past
                       // hourlyWritten.
                       if (hour < 0 || hour > 23) {
                           return false;
                       }
                       rows->hourlyWritten[static_cast<std::size_t>(hour)] =
                           static_cast<long>(sqlite3_column_int64(s, 1));
                       return true;
                   })));
        // The message is taken before COMMIT, which would replace it; COMMIT ends the read
        // transaction even after a failure.
        const std::string message = ok ? std::string() : Message();
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        if (!ok) {
            *error = "cannot read the database " + m_name + ": " + message;
            return false;
        }
        if (bad) {
            *error = "the database " + m_name + " has a unit whose time or outcome is none";
            return false;
        }
        return true;
    }

    std::string Name() const override { return m_name; }

  private:
    // A file opened for reading has no statements to write with: a write is refused.
    bool ReadOnly(std::string* error) const {
        // True, with the reason set, when writing must be refused.
        if (m_readOnly) {
            *error = "the database " + m_name + " is open for reading only";
        }
        return m_readOnly;
    }

    // A null handle means the open could not even allocate one.
    std::string Message() const { return m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory"; }

    // Runs a statement with the record bound; SQLITE_OK when it ran to its end.
    int Put(Statement& statement, const UnitRecord& record) {
        // Reset comes before binding; SQLITE_DONE is mapped to SQLITE_OK so that callers test a
        // single code.
        statement.Reset();
        BindRecord(statement.get(), record);
        const int rc = sqlite3_step(statement.get());
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // The unit's row added, or completed, or left as it is, and counted so.
    int Write(const UnitRecord& record, ImportCounts* counts) {
        // Three outcomes: the insert adds a row (added); a final record completes a row still
        // 'started' (completed); otherwise nothing changes. The last case covers a started record
        // for an existing unit or a final record for a row already final. Importing the same log
        // twice gives unchanged for every unit the second time.
        int rc = Put(m_insert, record);
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (sqlite3_changes(m_db) == 1) {
            ++counts->added;
            return SQLITE_OK;
        }
        if (record.outcome != Outcome::Started) {
            rc = Put(m_complete, record);
            if (rc != SQLITE_OK) {
                return rc;
            }
            if (sqlite3_changes(m_db) == 1) {
                ++counts->completed;
                return SQLITE_OK;
            }
        }
        ++counts->unchanged;
        return SQLITE_OK;
    }

    int Pragma(const char* sql, std::string* value) {
        Statement s;
        int rc = s.Prepare(m_db, sql);
        if (rc != SQLITE_OK) {
            return rc;
        }
        // Keeps the first column of the last row.
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            if (value != nullptr) {
                *value = ColumnText(s.get(), 0);
            }
        }
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // Tries fn again while another connection holds the lock, up to BUSY_LIMIT in all.
    bool Retried(const std::function<int()>& fn, std::string* error, const char* what) {
        // A non-busy error fails at once. A busy one is tried again every 20 ms until the
        // deadline, and the message blames the lock only when the last try was busy.
        const auto until = Clock::now() + BUSY_LIMIT;
        for (;;) {
            const int rc = fn();
            if (rc == SQLITE_OK) {
                return true;
            }
            if (!IsBusy(rc) || Clock::now() >= until) {
                *error = std::string("cannot ") + what + " the database " + m_name + ": " +
                         (IsBusy(rc) ? "it stayed locked by another program" : Message());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // body in a write transaction (BEGIN IMMEDIATE: the write lock first, so that two writers
    // never deadlock), committed when it returns SQLITE_OK and rolled back otherwise.
    bool Transaction(const std::function<int()>& body, std::string* error, const char* what) {
        std::string message;
        const bool ok = Retried(
            [&] {
                // A busy BEGIN IMMEDIATE is returned to Retried like any other busy code.
                int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) {
                    return rc;
                }
                rc = body();
                if (rc == SQLITE_OK) {
                    rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
                }
                if (rc != SQLITE_OK) {
                    // The message is taken before the rollback, so it keeps the failing
                    // statement's text. The rollback runs only while a transaction is still open,
                    // since a failed statement or COMMIT may already have ended it.
                    message = Message();
                    if (sqlite3_get_autocommit(m_db) == 0) {
                        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
                    }
                }
                return rc;
            },
            error, what);
        // SQLite's own message replaces Retried's, except when the lock never came free.
        if (!ok && !message.empty() && error->find("stayed locked") == std::string::npos) {
            *error = std::string("cannot ") + what + " the database " + m_name + ": " + message;
        }
        return ok;
    }

    int Version(int* version) {
        Statement s;
        int rc = s.Prepare(m_db, "SELECT max(version) FROM schema_version");
        if (rc != SQLITE_OK) {
            return rc;
        }
        rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW) {
            return rc;
        }
        *version = IsNull(s.get(), 0) ? 0 : sqlite3_column_int(s.get(), 0);
        return SQLITE_OK;
    }

    // Inside the set-up transaction: the schema brought to SCHEMA_VERSION. A database of a
    // newer schema is left as it is (problem says so).
    int Migrate(std::string* problem) {
        // Runs inside Open's transaction, so a failed step rolls back the steps before it.
        int rc = sqlite3_exec(m_db,
                              "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER "
                              "NOT NULL)",
                              nullptr, nullptr, nullptr);
        int version = 0;
        if (rc != SQLITE_OK || (rc = Version(&version)) != SQLITE_OK) {
            return rc;
        }
        if (version > SCHEMA_VERSION) {
            *problem = NewerSchema(m_name, version);
            return SQLITE_ERROR;
        }
        for (const schema::Step& step : schema::STEPS) {
            // Steps above the stored version run in array order: a file at version 2 gets steps 3
            // and 4.
            if (step.version > version &&
                (rc = sqlite3_exec(m_db, step.sqlite, nullptr, nullptr, nullptr)) != SQLITE_OK) {
                return rc;
            }
        }
        if (version == SCHEMA_VERSION) {
            return SQLITE_OK;
        }
        // The table is reset to a single row holding SCHEMA_VERSION.
        const std::string set = "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                                std::to_string(SCHEMA_VERSION) + ")";
        return sqlite3_exec(m_db, set.c_str(), nullptr, nullptr, nullptr);
    }

    bool CheckVersion(std::string* error) {
        int version = 0;
        // Read access does not migrate: a file without schema_version is reported as holding no
        // records, and a newer schema is refused.
        const int rc = Version(&version);
        if (rc != SQLITE_OK) {
            const std::string message = Message();
            *error = message.find("no such table") != std::string::npos
                         ? "the database " + m_name + " holds no dbloader records"
                         : "cannot read the database " + m_name + ": " + message;
            return false;
        }
        if (version > SCHEMA_VERSION) {
            *error = NewerSchema(m_name, version);
            return false;
        }
        // The file's own version is kept so that reads can leave out columns its schema lacks.
        m_version = version;
        return true;
    }

    // The columns to SELECT, in the order of ColumnList: null for those the database's schema
    // has not got.
    std::string SelectList() const {
        std::string s;
        for (const Field& field : RecordFields()) {
            // For a version 2 file, "slot" (added in step 3) becomes NULL, keeping every column in
            // the position ReadRecord expects.
            s += (s.empty() ? "" : ", ") + (schema::HasColumn(m_version, field.column)
                                                ? std::string(field.column)
                                                : std::string("NULL"));
        }
        return s;
    }

    const std::string m_path;
    const std::string m_name;
    std::mutex m_mu;
    sqlite3* m_db = nullptr;
    // Left at SCHEMA_VERSION for write access, since Migrate has brought the file to it.
    int m_version = SCHEMA_VERSION;  // the schema's, once opened
    bool m_readOnly = false;
    // Both statements are prepared only for write access.
    Statement m_insert;    // the row, unless its unit has one
    Statement m_complete;  // the final record into a row held as started
};

}  // namespace

std::unique_ptr<RecordDatabase> OpenSqlite(const std::string& path, Access access,
                                           std::string* error) {
    // On failure the error is set and the object is destroyed, which closes its handle.
    auto db = std::make_unique<SqliteDatabase>(path);
    if (!db->Open(access, error)) {
        return nullptr;
    }
    return db;
}

}  // namespace records
