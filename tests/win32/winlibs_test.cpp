// The libraries linked statically into the Windows programs (cmake/WindowsLibs.cmake), under
// Wine: SQLite runs statements in memory with the options the Windows build compiles it with,
// libpq has TLS through the OpenSSL linked beside it, and each reports the version the build
// names. With DBLOADER_TEST_POSTGRES_URL (a server on 127.0.0.1 with a self-signed certificate,
// as scripts/test-windows.sh starts one) libpq also connects with TLS required.
#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(WindowsLibraries, SqliteRunsInMemory) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE unit(stamp TEXT);"
                           "INSERT INTO unit VALUES ('2016/03/21'), ('2016/03/22');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), max(stamp) FROM unit", -1, &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)), "2016/03/22");
    sqlite3_finalize(query);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);

    EXPECT_STREQ(sqlite3_libversion(), DBLOADER_SQLITE_VERSION);
    for (const char* option : {"THREADSAFE=1", "DQS=0", "OMIT_LOAD_EXTENSION"}) {
        EXPECT_EQ(sqlite3_compileoption_used(option), 1) << option;
    }
}

TEST(WindowsLibraries, LibpqHasTlsThroughOpenSsl) {
    // PQlibVersion() is 150018 for 15.18.
    const std::string libpq = DBLOADER_LIBPQ_VERSION;
    const auto dot = libpq.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(PQlibVersion(),
              std::stoi(libpq.substr(0, dot)) * 10000 + std::stoi(libpq.substr(dot + 1)));
    EXPECT_EQ(PQisthreadsafe(), 1);
    const char* tls = PQsslAttribute(nullptr, "library");
    EXPECT_STREQ(tls ? tls : "(none)", "OpenSSL");

    // "OpenSSL 3.0.17 1 Jul 2025"
    const std::string openssl = OpenSSL_version(OPENSSL_VERSION);
    EXPECT_EQ(openssl.rfind("OpenSSL " DBLOADER_OPENSSL_VERSION " ", 0), 0u) << openssl;
}

TEST(WindowsLibraries, LibpqConnectsWithTls) {
    const char* url = std::getenv("DBLOADER_TEST_POSTGRES_URL");
    if (url == nullptr || *url == '\0') {
        GTEST_SKIP() << "DBLOADER_TEST_POSTGRES_URL names no server (scripts/test-windows.sh "
                        "starts one on 127.0.0.1)";
    }
    // The URL's own sslmode, if any, gives way to the one after it.
    const char* const keys[] = {"dbname", "sslmode", "connect_timeout", nullptr};
    const char* const values[] = {url, "require", "30", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    EXPECT_EQ(PQsslInUse(conn), 1);
    // The server's side of it.
    PGresult* result = PQexec(conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    ASSERT_EQ(PQntuples(result), 1);
    EXPECT_STREQ(PQgetvalue(result, 0, 0), "t");
    PQclear(result);
    PQfinish(conn);
}

}  // namespace
