#include "records/postgres_database.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/record_fields.h"
#include "records/schema.h"

namespace records {
namespace {

// Any number making the lock that serializes the schema's set-up among stations starting at once.
constexpr const char* SETUP_LOCK = "SELECT pg_advisory_xact_lock(7358091)";
// How long a connection is tried for, unless the URL says otherwise (connect_timeout).
constexpr const char* CONNECT_TIMEOUT_S = "10";
// A write that waits on another program's lock fails after a while (as SQLite's does) rather than
// holding the station for good. A session's setting: made again on every new connection.
constexpr const char* LOCK_TIMEOUT = "SET lock_timeout = '20s'";

// The time as the records write it, from a timestamptz column.
std::string UtcColumn(const char* column) {
    return std::string("to_char(") + column +
           " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

// The field's type in the units table.
const char* SqlType(FieldType type) {
    switch (type) {
        case FieldType::Text:
            return "text";
        case FieldType::Integer:
            return "bigint";
        case FieldType::Real:
            return "float8";
        case FieldType::Time:
            return "timestamptz";
    }
    return "text";
}

// The row's values with their types, $first onwards, in the order of ColumnList.
std::string Values(int first) {
    std::string v = "(";
    int i = first;
    for (const Field& field : RecordFields()) {
        v += (i > first ? ", $" : "$") + std::to_string(i) + "::" + SqlType(field.type);
        ++i;
    }
    return v + ")";
}

// A final record completes a row held as started; nothing else changes a row.
const std::string& Complete() {
    static const std::string complete =
        " ON CONFLICT (run, unit) DO UPDATE SET " + SetList("excluded") +
        " WHERE units.outcome = 'started' AND excluded.outcome <> 'started'";
    return complete;
}

// The columns to SELECT for a database of that schema: times as the records write them, null for
// the columns the schema has not got.
std::string SelectList(int version) {
    std::string s;
    for (const Field& field : RecordFields()) {
        s += (s.empty() ? "" : ", ") +
             (!schema::HasColumn(version, field.column) ? std::string("NULL")
              : field.type == FieldType::Time           ? UtcColumn(field.column)
                                                        : std::string(field.column));
    }
    return s;
}

// Parameters as text, NULL where a field is empty.
class Params {
  public:
    void Text(const std::string& s, bool emptyIsNull = true) {
        m_values.push_back(s);
        m_null.push_back(emptyIsNull && s.empty());
    }
    void Null() {
        m_values.emplace_back();
        m_null.push_back(true);
    }
    void Record(const UnitRecord& r) {
        for (const Field& field : RecordFields()) {
            const FieldValue v = field.get(r);
            if (v.null && field.presence != Presence::Key) {
                Null();
            } else {
                Text(ValueText(field, v), false);
            }
        }
    }
    int Count() const { return static_cast<int>(m_values.size()); }
    std::vector<const char*> Pointers() const {
        std::vector<const char*> p;
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            p.push_back(m_null[i] ? nullptr : m_values[i].c_str());
        }
        return p;
    }

  private:
    std::vector<std::string> m_values;
    std::vector<bool> m_null;
};

class Result {
  public:
    explicit Result(PGresult* r = nullptr) : m_r(r) {}
    ~Result() { PQclear(m_r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }

    PGresult* get() const { return m_r; }
    bool Ok() const {
        const ExecStatusType s = PQresultStatus(m_r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int Rows() const { return PQntuples(m_r); }
    bool Null(int row, int column) const { return PQgetisnull(m_r, row, column) == 1; }
    std::string Text(int row, int column) const {
        return Null(row, column) ? std::string() : PQgetvalue(m_r, row, column);
    }
    // The server's word for what went wrong, or libpq's.
    std::string Error(PGconn* conn) const {
        const char* primary =
            m_r != nullptr ? PQresultErrorField(m_r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        return primary != nullptr ? primary : PQerrorMessage(conn);
    }

    static std::string OneLine(const std::string& text) {
        std::string line;
        bool space = false;
        for (char c : text) {
            if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
                space = !line.empty();
                continue;
            }
            if (space) {
                line += ' ';
                space = false;
            }
            line += c;
        }
        return line;
    }

  private:
    PGresult* m_r;
};

class PostgresDatabase : public RecordDatabase {
  public:
    explicit PostgresDatabase(const std::string& url)
        : m_url(url), m_name(RedactedUrl(url)), m_split(PasswordMaySplit(url)) {}
    ~PostgresDatabase() override { PQfinish(m_conn); }

    bool Open(Access access, std::string* error) {
        // Over TCP, a server that stops answering mid-run is noticed within half a minute
        // instead of the system's hours. The URL's own values win over these.
        const char* keys[] = {
            "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
            "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
        const char* values[] = {CONNECT_TIMEOUT_S, "dbloader",    "10",   "5", "3",
                                "30000",           m_url.c_str(), nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            *error = "cannot reach the database " + m_name + ": " +
                     (m_conn != nullptr ? Said(PQerrorMessage(m_conn)) : "no memory");
            return false;
        }
        // "relation already exists, skipping" and the like are no news for the operator.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        if (!Ready()) {
            *error = "cannot use the database " + m_name + ": " + Said(PQerrorMessage(m_conn));
            return false;
        }
        if (access == Access::Read) {
            // Every transaction of this connection read-only: the server refuses any write.
            return Command("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", error) &&
                   CheckVersion(error);
        }
        return Migrate(error);
    }

    bool Started(const UnitRecord& record, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        Params p;
        p.Record(record);
        const Result r = Exec("INSERT INTO units (" + ColumnList() + ") VALUES " + Values(1) +
                                  " ON CONFLICT (run, unit) DO NOTHING",
                              p);
        if (!r.Ok()) {
            *error = "cannot write to the database " + m_name + ": " + Said(r.Error(m_conn));
            return false;
        }
        if (std::string(PQcmdTuples(r.get())) != "1") {
            *error = "the database " + m_name + " has unit " + std::to_string(record.unit) +
                     " of run " + record.run + " already";
            return false;
        }
        return true;
    }

    bool Finished(const UnitRecord& record, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        Params p;
        p.Record(record);
        const Result r =
            Exec("INSERT INTO units (" + ColumnList() + ") VALUES " + Values(1) + Complete(), p);
        if (!r.Ok()) {
            *error = "cannot write to the database " + m_name + ": " + Said(r.Error(m_conn));
            return false;
        }
        return true;
    }

    // One statement for the whole batch; RETURNING tells added rows (no earlier version: xmax
    // is 0) from completed ones, and the rest were left as they were.
    bool Import(const std::vector<UnitRecord>& units, ImportCounts* counts,
                std::string* error) override {
        if (units.empty()) {
            return true;
        }
        std::lock_guard<std::mutex> lock(m_mu);
        Params p;
        std::string sql = "INSERT INTO units (" + ColumnList() + ") VALUES ";
        for (std::size_t i = 0; i < units.size(); ++i) {
            sql += (i ? ", " : "") + Values(p.Count() + 1);
            p.Record(units[i]);
        }
        sql += Complete() + " RETURNING (xmax = 0)";
        if (!Command("BEGIN", error)) {
            return false;
        }
        const Result r = Exec(sql, p);
        if (!r.Ok()) {
            *error = "cannot write to the database " + m_name + ": " + Said(r.Error(m_conn));
            Command("ROLLBACK", nullptr);
            return false;
        }
        if (!Command("COMMIT", error)) {
            return false;
        }
        long added = 0;
        for (int i = 0; i < r.Rows(); ++i) {
            added += r.Text(i, 0) == "t";
        }
        counts->added += added;
        counts->completed += r.Rows() - added;
        counts->unchanged += static_cast<long>(units.size()) - r.Rows();
        return true;
    }

    bool Units(const DayRange& range, std::vector<UnitRecord>* units, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        std::string sql = "SELECT " + SelectList(m_version) + " FROM units WHERE true";
        Params p;
        if (const std::optional<Time> from = range.From()) {
            p.Text(FormatUtc(*from));
            sql += " AND start_time >= $" + std::to_string(p.Count()) + "::timestamptz";
        }
        if (const std::optional<Time> before = range.Before()) {
            p.Text(FormatUtc(*before));
            sql += " AND start_time < $" + std::to_string(p.Count()) + "::timestamptz";
        }
        const Result r = Exec(sql, p);
        if (!r.Ok()) {
            *error = "cannot read the database " + m_name + ": " + Said(r.Error(m_conn));
            return false;
        }
        units->reserve(units->size() + static_cast<std::size_t>(r.Rows()));
        for (int i = 0; i < r.Rows(); ++i) {
            UnitRecord u;
            int column = 0;
            for (const Field& field : RecordFields()) {
                FieldValue v;
                const int c = column++;
                if ((!r.Null(i, c) && !ValueFromText(field, r.Text(i, c), &v)) ||
                    !field.set(u, v)) {
                    *error = "the database " + m_name + " has a unit whose " + field.column +
                             " is no " + SqlType(field.type);
                    return false;
                }
            }
            units->push_back(std::move(u));
        }
        return true;
    }

    bool Line(const LineQuery& query, LineRows* rows, std::string* error) override {
        std::lock_guard<std::mutex> lock(m_mu);
        const std::string cell = CellColumn(m_version);
        const std::string span = " start_time >= $1::timestamptz AND start_time < $2::timestamptz";
        Params times;
        times.Text(FormatUtc(query.span.from));
        times.Text(FormatUtc(query.span.before));
        std::string why;
        auto read = [&](const std::string& sql, const Params& p, auto&& row) {
            if (!why.empty()) {
                return;
            }
            const Result r = ExecPrepared(sql, p);
            if (!r.Ok()) {
                why = "cannot read the database " + m_name + ": " + Said(r.Error(m_conn));
                return;
            }
            for (int i = 0; i < r.Rows() && why.empty(); ++i) {
                if (!row(r, i)) {
                    why = "the database " + m_name + " has a unit whose time or outcome is none";
                }
            }
        };
        auto last = [&](const Result& r, int i) {
            LineRows::Last l;
            l.host = r.Text(i, 0);
            l.cell = r.Text(i, 1);
            Time end;
            if (!ParseUtc(r.Text(i, 2), &l.start) || !OutcomeFromWord(r.Text(i, 4), &l.outcome) ||
                (!r.Null(i, 3) && !ParseUtc(r.Text(i, 3), &end))) {
                return false;
            }
            if (!r.Null(i, 3)) {
                l.end = end;
            }
            rows->last.push_back(std::move(l));
            return true;
        };
        // One moment of the database for all of it, and nothing written.
        if (!Command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error)) {
            return false;
        }
        // From the index alone (units_line).
        read("SELECT host, " + cell + ", outcome, count(*) FROM units WHERE" + span +
                 " GROUP BY 1, 2, 3",
             times, [&](const Result& r, int i) {
                 LineRows::Count c{r.Text(i, 0), r.Text(i, 1), Outcome::Started,
                                   std::atol(r.Text(i, 3).c_str())};
                 rows->counts.push_back(c);
                 return OutcomeFromWord(r.Text(i, 2), &rows->counts.back().outcome);
             });
        // Each cell's last unit from the end of its own index (units_cell), one step each; a
        // cell without a host or a port (NULL) from the span's units.
        std::set<std::pair<std::string, std::string>> keyed;
        bool keyless = false;
        for (const LineRows::Count& c : rows->counts) {
            if (c.host.empty() || c.cell.empty()) {
                keyless = true;
            } else {
                keyed.emplace(c.host, c.cell);
            }
        }
        nlohmann::json cells = nlohmann::json::array();
        for (const auto& [host, key] : keyed) {
            cells.push_back({{"h", host}, {"c", key}});
        }
        Params withCells = times;
        withCells.Text(cells.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        read("SELECT c.h, c.c, " + UtcColumn("l.start_time") + ", " + UtcColumn("l.end_time") +
                 ", l.outcome FROM json_to_recordset($3::json) AS c(h text, c text) CROSS JOIN "
                 "LATERAL (SELECT start_time, end_time, outcome FROM units WHERE host = c.h AND " +
                 cell + " = c.c AND" + span +
                 " ORDER BY start_time DESC, run DESC, unit DESC LIMIT 1) AS l",
             withCells, last);
        if (keyless) {
            read("SELECT DISTINCT ON (host, " + cell + ") host, " + cell + ", " +
                     UtcColumn("start_time") + ", " + UtcColumn("end_time") +
                     ", outcome FROM units WHERE" + span + " AND (host IS NULL OR " + cell +
                     " IS NULL) ORDER BY host, " + cell + ", start_time DESC, run DESC, unit DESC",
                 times, last);
        }
        // The failed units only (units_failed).
        read("SELECT step, reason, block, count(*) FROM units WHERE" + span +
                 " AND outcome = 'failed' GROUP BY 1, 2, 3",
             times, [&](const Result& r, int i) {
                 LineRows::Reason reason{r.Text(i, 0), r.Text(i, 1), std::nullopt,
                                         std::atol(r.Text(i, 3).c_str())};
                 if (!r.Null(i, 2)) {
                     reason.block = static_cast<std::uint32_t>(std::atoll(r.Text(i, 2).c_str()));
                 }
                 rows->reasons.push_back(std::move(reason));
                 return true;
             });
        if (query.lineWide) {
            // The stations' last records and the day's written units by hour, in one pass over
            // the index: the day lies within what is looked through for the stations.
            Params wide;
            wide.Text(FormatUtc(std::min(query.seenSince, query.day.from)));
            wide.Text(FormatUtc(query.seenSince));
            wide.Text(FormatUtc(query.day.from));
            wide.Text(FormatUtc(query.day.before));
            read("SELECT GROUPING(host), host, " +
                     UtcColumn("max(coalesce(end_time, start_time)) FILTER (WHERE start_time >= "
                               "$2::timestamptz)") +
                     ", extract(hour FROM start_time AT TIME ZONE 'UTC')::int, count(*) FILTER "
                     "(WHERE outcome = 'written' AND start_time >= $3::timestamptz AND "
                     "start_time < $4::timestamptz) FROM units WHERE start_time >= "
                     "$1::timestamptz GROUP BY GROUPING SETS ((host), (4))",
                 wide, [&](const Result& r, int i) {
                     if (r.Text(i, 0) == "0") {  // a station
                         if (r.Null(i, 2)) {
                             return true;
                         }
                         LineRows::Seen s{r.Text(i, 1), {}};
                         rows->seen.push_back(s);
                         return ParseUtc(r.Text(i, 2), &rows->seen.back().last);
                     }
                     const int hour = std::atoi(r.Text(i, 3).c_str());
                     if (hour < 0 || hour > 23) {
                         return false;
                     }
                     rows->hourlyWritten[static_cast<std::size_t>(hour)] +=
                         std::atol(r.Text(i, 4).c_str());
                     return true;
                 });
        }
        Command("COMMIT", nullptr);
        if (!why.empty()) {
            *error = why;
            return false;
        }
        return true;
    }

    std::string Name() const override { return m_name; }

  private:
    // A connection the server has closed (it restarted) is opened again before the next
    // statement, and the session's settings made on it; a statement that fails on its way is not
    // sent again, as it may have been done. False, with libpq's word for why, while the server is
    // still away: the statement is not sent.
    bool Ready() {
        if (PQstatus(m_conn) == CONNECTION_BAD) {
            PQreset(m_conn);
            m_settingsMade = false;
            m_prepared.clear();
        }
        if (!m_settingsMade && PQstatus(m_conn) == CONNECTION_OK) {
            const Result r(PQexec(m_conn, LOCK_TIMEOUT));
            m_settingsMade = r.Ok();
        }
        return m_settingsMade;
    }

    Result Exec(const std::string& sql, const Params& p) {
        if (!Ready()) {
            return Result();
        }
        const std::vector<const char*> values = p.Pointers();
        return Result(PQexecParams(m_conn, sql.c_str(), p.Count(), nullptr,
                                   values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
    }

    // A statement run again and again (the line's, every few seconds): prepared once on the
    // connection, and planned by the server as it sees fit thereafter.
    Result ExecPrepared(const std::string& sql, const Params& p) {
        if (!Ready()) {
            return Result();
        }
        auto it = m_prepared.find(sql);
        if (it == m_prepared.end()) {
            const std::string name = "dbloader_" + std::to_string(m_prepared.size() + 1);
            Result made(PQprepare(m_conn, name.c_str(), sql.c_str(), p.Count(), nullptr));
            if (!made.Ok()) {
                return made;
            }
            it = m_prepared.emplace(sql, name).first;
        }
        const std::vector<const char*> values = p.Pointers();
        return Result(PQexecPrepared(m_conn, it->second.c_str(), p.Count(),
                                     values.empty() ? nullptr : values.data(), nullptr, nullptr,
                                     0));
    }

    // A statement (or several) of fixed text, without parameters.
    bool Command(const std::string& sql, std::string* error) {
        const Result r(Ready() ? PQexec(m_conn, sql.c_str()) : nullptr);
        if (!r.Ok() && error != nullptr) {
            *error = "cannot write to the database " + m_name + ": " + Said(r.Error(m_conn));
        }
        return r.Ok();
    }

    // The version the database has: 0 without a schema_version table.
    bool Version(int* version, std::string* error) {
        const Result r = Exec(
            "SELECT CASE WHEN to_regclass('schema_version') IS NULL THEN -1 ELSE 0 END", Params());
        if (!r.Ok()) {
            *error = "cannot read the database " + m_name + ": " + Said(r.Error(m_conn));
            return false;
        }
        if (r.Text(0, 0) == "-1") {
            *version = 0;
            return true;
        }
        const Result v = Exec("SELECT coalesce(max(version), 0) FROM schema_version", Params());
        if (!v.Ok()) {
            *error = "cannot read the database " + m_name + ": " + Said(v.Error(m_conn));
            return false;
        }
        *version = std::atoi(v.Text(0, 0).c_str());
        return true;
    }

    bool CheckVersion(std::string* error) {
        int version = 0;
        if (!Version(&version, error)) {
            return false;
        }
        if (version == 0) {
            *error = "the database " + m_name + " holds no dbloader records";
            return false;
        }
        if (version > SCHEMA_VERSION) {
            *error = NewerSchema(m_name, version);
            return false;
        }
        m_version = version;
        return true;
    }

    // In one transaction, under a lock that stations starting at the same time take in turn.
    bool Migrate(std::string* error) {
        auto fail = [&](const std::string& what) {
            *error = what;
            Command("ROLLBACK", nullptr);
            return false;
        };
        if (!Command("BEGIN", error)) {
            return false;
        }
        std::string e;
        if (!Command(SETUP_LOCK, &e) ||
            !Command("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", &e)) {
            return fail("cannot set up the database " + m_name + ": " + Tail(e));
        }
        int version = 0;
        if (!Version(&version, &e)) {
            return fail(e);
        }
        if (version > SCHEMA_VERSION) {
            return fail(NewerSchema(m_name, version));
        }
        for (const schema::Step& step : schema::STEPS) {
            if (step.version > version && !Command(step.postgres, &e)) {
                return fail("cannot set up the database " + m_name + ": " + Tail(e));
            }
        }
        if (version < SCHEMA_VERSION &&
            !Command("DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                         std::to_string(SCHEMA_VERSION) + ")",
                     &e)) {
            return fail("cannot set up the database " + m_name + ": " + Tail(e));
        }
        return Command("COMMIT", error);
    }

    // What libpq or the server said, fit to be shown: on one line, without the URL's passwords
    // (libpq quotes the URL, or a token of it, when it cannot read it). Nothing of it when libpq
    // may have read a piece of the password as another part of the URL.
    std::string Said(const std::string& text) const {
        if (m_split) {
            return "its message is left out, as it may show a piece of the password (in the URL, "
                   "a password's '@' is written %40 and its '/' %2F)";
        }
        return WithoutPasswords(Result::OneLine(WithoutPasswords(text, m_url)), m_url);
    }

    // What the server said, after "cannot write to the database URL: ".
    std::string Tail(const std::string& e) const {
        const std::string head = "cannot write to the database " + m_name + ": ";
        return e.rfind(head, 0) == 0 ? e.substr(head.size()) : e;
    }

    const std::string m_url;
    const std::string m_name;
    const bool m_split;
    std::mutex m_mu;
    PGconn* m_conn = nullptr;
    int m_version = SCHEMA_VERSION;                 // the schema's, once opened
    bool m_settingsMade = false;                    // on this connection
    std::map<std::string, std::string> m_prepared;  // a statement's text, its name
};

}  // namespace

std::unique_ptr<RecordDatabase> OpenPostgres(const std::string& url, Access access,
                                             std::string* error) {
    auto db = std::make_unique<PostgresDatabase>(url);
    if (!db->Open(access, error)) {
        return nullptr;
    }
    return db;
}

}  // namespace records
