#include "tests/records/test_database.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "records/database.h"
#include "records/json_lines.h"

namespace {

class SqliteTestDatabase : public TestDatabase {
  public:
    explicit SqliteTestDatabase(std::string path) : m_path(std::move(path)) {}
    ~SqliteTestDatabase() override { sqlite3_close_v2(m_db); }

    std::string Target() const override { return m_path; }
    std::string Kind() const override { return "sqlite"; }
    std::string Utc(const std::string& column) const override { return column; }

    bool Exec(const std::string& sql) override {
        if (!Opened()) {
            return false;
        }
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            m_error = message != nullptr ? message : "failed";
            sqlite3_free(message);
            return false;
        }
        return true;
    }

    std::vector<Row> Query(const std::string& sql) override {
        std::vector<Row> rows;
        sqlite3_stmt* s = nullptr;
        if (!Opened() || sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            m_error = sqlite3_errmsg(m_db);
            return rows;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char* text = sqlite3_column_text(s, i);
                row.push_back(text == nullptr ? std::nullopt
                                              : std::optional<std::string>(
                                                    reinterpret_cast<const char*>(text)));
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        return rows;
    }

  private:
    // Opened at first use, so that the store under test makes the file.
    bool Opened() {
        if (m_db == nullptr) {
            if (sqlite3_open(m_path.c_str(), &m_db) != SQLITE_OK) {
                m_error = sqlite3_errmsg(m_db);
                return false;
            }
            sqlite3_busy_timeout(m_db, 10000);
        }
        return true;
    }

    std::string m_path;
    sqlite3* m_db = nullptr;
};

class PostgresTestDatabase : public TestDatabase {
  public:
    PostgresTestDatabase(std::string server, std::string name)
        : m_server(std::move(server)), m_name(std::move(name)) {}

    ~PostgresTestDatabase() override {
        PQfinish(m_conn);
        // Connections left by a station killed outright are ended with it.
        Admin("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    }

    bool Create() { return Admin("CREATE DATABASE " + m_name); }

    std::string Target() const override { return WithDatabase(m_server, m_name); }
    std::string Kind() const override { return "postgresql"; }
    std::string Utc(const std::string& column) const override {
        return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    }

    bool Exec(const std::string& sql) override {
        if (!Opened()) {
            return false;
        }
        PGresult* r = PQexec(m_conn, sql.c_str());
        const bool ok =
            PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok) {
            m_error = PQerrorMessage(m_conn);
        }
        PQclear(r);
        return ok;
    }

    std::vector<Row> Query(const std::string& sql) override {
        std::vector<Row> rows;
        if (!Opened()) {
            return rows;
        }
        PGresult* r = PQexec(m_conn, sql.c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            m_error = PQerrorMessage(m_conn);
        }
        for (int i = 0; i < PQntuples(r); ++i) {
            Row row;
            for (int k = 0; k < PQnfields(r); ++k) {
                row.push_back(PQgetisnull(r, i, k)
                                  ? std::nullopt
                                  : std::optional<std::string>(PQgetvalue(r, i, k)));
            }
            rows.push_back(std::move(row));
        }
        PQclear(r);
        return rows;
    }

  private:
    bool Opened() {
        if (m_conn == nullptr) {
            m_conn = PQconnectdb(Target().c_str());
            PQsetNoticeProcessor(
                m_conn, [](void*, const char*) {}, nullptr);
        }
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_error = PQerrorMessage(m_conn);
            return false;
        }
        return true;
    }

    // On the server's own database, for CREATE and DROP DATABASE.
    bool Admin(const std::string& sql) {
        PGconn* admin = PQconnectdb(m_server.c_str());
        PQsetNoticeProcessor(
            admin, [](void*, const char*) {}, nullptr);
        PGresult* r = PQexec(admin, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) {
            m_error = PQerrorMessage(admin);
        }
        PQclear(r);
        PQfinish(admin);
        return ok;
    }

    std::string m_server;
    std::string m_name;
    PGconn* m_conn = nullptr;
};

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::Sqlite(const std::string& path) {
    return std::make_unique<SqliteTestDatabase>(path);
}

bool TestDatabase::PostgresGiven(std::string* why) {
    const char* server = std::getenv("DBLOADER_TEST_POSTGRES_URL");
    if (server == nullptr || *server == '\0') {
        *why =
            "no PostgreSQL server: DBLOADER_TEST_POSTGRES_URL is not set (scripts/test.sh "
            "starts one and sets it)";
        return false;
    }
    return true;
}

std::unique_ptr<TestDatabase> TestDatabase::Postgres(std::string* why) {
    if (!PostgresGiven(why)) {
        return nullptr;
    }
    const char* server = std::getenv("DBLOADER_TEST_POSTGRES_URL");
    // A name of its own for every test, also among tests running at once.
    static std::atomic<int> made{0};
    const std::string name = "dbl_test_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    auto db = std::make_unique<PostgresTestDatabase>(server, name);
    if (!db->Create()) {
        *why = "cannot make a database on " + std::string(server) + ": " + db->Error();
        return nullptr;
    }
    return db;
}

std::string TestDatabase::WithDatabase(const std::string& url, const std::string& name) {
    // postgresql://[user[:password]@][host][:port][/dbname][?params]
    const std::size_t authority = url.find("://") + 3;
    const std::size_t path = url.find_first_of("/?", authority);
    const std::size_t query = url.find('?', authority);
    const std::string head = url.substr(0, path == std::string::npos ? url.size() : path);
    const std::string tail = query == std::string::npos ? "" : url.substr(query);
    return head + "/" + name + tail;
}

int ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (s >= 0) {
        close(s);
    }
    return port;
}

std::vector<std::string> UrlsWithPasswords(int port) {
    const std::string at = "127.0.0.1:" + std::to_string(port);
    return {
        "postgresql://u:Pa55w0rd@" + at + "/db",
        "postgresql://u:Pa55?w0rd@" + at + "/db",
        "postgresql://u:Pa55/w0rd@" + at + "/db",  // libpq: host u, port Pa55
        "postgresql://u:Pa55#w0rd@" + at + "/db",
        "postgresql://u:Pa55:w0rd@" + at + "/db",
        "postgresql://u:Pa55@w0rd@" + at + "/db",  // libpq: host w0rd@127.0.0.1
        "postgresql://u:Pa55/w0rd@" + at + "/db?password=Pa55%3fw0rd",
        "postgresql://u:Pa55%40w%30rd@" + at + "/db",
        "postgresql://u:Pa55%zzw0rd@" + at + "/db",  // quoted: invalid percent-encoding
        "postgresql://u:Pa55%00w0rd@" + at + "/db",  // quoted: %00 forbidden
        "postgresql://u:Pa55w0rd@[::1/db",           // quoted whole: no ']'
        "postgresql://u:Pa55w0rd@[]:1/db",
        "postgresql://u:Pa55w0rd@[::1]x/db",
        "postgres://u:Pa55w0rd@" + at + "," + at + "/db?connect_timeout=5",
        "postgresql://" + at + "/db?password=Pa55&password=w0rd",
        "postgresql://" + at + "/db?PassWord=Pa55w0rd",
        "postgresql://" + at + "/db?pass%77ord=Pa55w0rd",
        "postgresql://" + at + "/db?password=Pa55%zzw0rd",
        "postgresql://" + at + "/db?sslmode=require&sslpassword=Pa55w0rd",
        "POSTGRESQL://u:Pa55w0rd@" + at + "/db",
    };
}

std::map<UnitKey, records::UnitRecord> StoredUnits(const std::string& target) {
    std::string error;
    const auto store = records::OpenRecordDatabase(target, records::Access::Read, &error);
    std::map<UnitKey, records::UnitRecord> rows;
    EXPECT_NE(store, nullptr) << error;
    std::vector<records::UnitRecord> units;
    if (store != nullptr) {
        EXPECT_TRUE(store->Units({}, &units, &error)) << error;
    }
    for (records::UnitRecord& u : units) {
        const UnitKey key{u.run, u.unit};
        EXPECT_EQ(rows.count(key), 0u) << "unit " << u.unit << " twice";
        rows[key] = std::move(u);
    }
    return rows;
}

std::map<UnitKey, std::string> FinalLines(const std::string& log) {
    std::map<UnitKey, std::string> finals;
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const records::ParsedLine p = records::ParseRecordLine(line);
        EXPECT_EQ(p.kind, records::LineKind::Record) << line;
        const UnitKey key{p.record.run, p.record.unit};
        if (p.record.outcome != records::Outcome::Started || finals.count(key) == 0) {
            finals[key] = line;
        }
    }
    return finals;
}
