// The record databases, SQLite and PostgreSQL alike: the station's two writes per unit, import's
// rule, the schema's versions, several writers at once, and what is refused at the start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/database.h"
#include "records/import.h"
#include "records/json_lines.h"
#include "records/record_fields.h"
#include "records/record_log.h"
#include "records/schema.h"
#include "tests/records/test_database.h"
#include "tests/support/image_file.h"

namespace {

using namespace std::chrono_literals;
using records::Access;

records::UnitRecord Unit(long unit, const char* outcome, const std::string& run = "run-a") {
    records::UnitRecord r;
    r.run = run;
    r.host = "line1-st1";
    records::ParseUtc("2026-12-12T10:00:00.125Z", &r.start);
    r.start += std::chrono::minutes(unit);
    r.port = "ttyUSB" + std::to_string(unit % 3);
    r.usbSerial = "FT" + std::to_string(unit);
    r.usbLocation = "1-1." + std::to_string(unit % 3);
    if (unit % 3 != 0) {
        r.slot = "slot" + std::to_string(unit % 3);  // and none for a station without slots
    }
    r.unit = unit;
    r.imagePath = "/srv/images/it's \"quoted\"; DROP TABLE units; --.bin";
    r.imageSize = 65664;
    r.imageStamp = "2024/01/02";
    r.imageSha256 = std::string(64, 'e');
    records::OutcomeFromWord(outcome, &r.outcome);
    if (r.outcome != records::Outcome::Started) {
        r.end = r.start + 91234ms;
        r.durationS = 91.2344;  // kept to the millisecond, as in the log
        r.deviceStamp = "2024/01/02";
        r.ackWaitMs = 0.4567;
    }
    if (r.outcome == records::Outcome::Failed) {
        r.reason = "retries used up at block 3";
        r.step = "block";
        r.block = 3;
        r.deviceStamp.clear();
    }
    return r;
}

// The same record as the log has it.
std::string Line(const records::UnitRecord& r) {
    return records::RecordLine(r);
}

class DatabaseTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        m_dir = MakeTempDir();
        if (GetParam() == "sqlite") {
            m_db = TestDatabase::Sqlite(m_dir + "/units.db");
        } else {
            std::string why;
            if (!TestDatabase::PostgresGiven(&why)) {
                GTEST_SKIP() << why;
            }
            m_db = TestDatabase::Postgres(&why);
            ASSERT_NE(m_db, nullptr) << why;
        }
    }

    std::unique_ptr<records::RecordDatabase> Open(Access access = Access::Write) {
        std::string error;
        auto db = records::OpenRecordDatabase(m_db->Target(), access, &error);
        EXPECT_NE(db, nullptr) << error;
        return db;
    }

    std::vector<records::UnitRecord> All(records::RecordDatabase& db) {
        std::vector<records::UnitRecord> units;
        std::string error;
        EXPECT_TRUE(db.Units({}, &units, &error)) << error;
        std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
            return std::tie(a.run, a.unit) < std::tie(b.run, b.unit);
        });
        return units;
    }

    std::string Version() {
        const auto rows = m_db->Query("SELECT version FROM schema_version");
        return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "(" + m_db->Error() + ")";
    }

    std::string m_dir;
    std::unique_ptr<TestDatabase> m_db;
};

// The units table that the schema's steps make is the field table's: every field has its column,
// of its type, NOT NULL where the field is never null, and no column is left over.
TEST_P(DatabaseTest, SchemaHoldsEveryFieldOfTheRecord) {
    ASSERT_NE(Open(), nullptr);
    const bool sqlite = m_db->Kind() == "sqlite";
    const auto rows = m_db->Query(
        sqlite ? "SELECT name, type, \"notnull\" FROM pragma_table_info('units') ORDER BY cid"
               : "SELECT column_name, data_type, CASE is_nullable WHEN 'NO' THEN '1' ELSE '0' END "
                 "FROM information_schema.columns WHERE table_name = 'units' "
                 "ORDER BY ordinal_position");
    std::map<std::string, std::pair<std::string, bool>> columns;
    for (const auto& row : rows) {
        columns[row[0].value_or("")] = {row[1].value_or(""), row[2].value_or("") == "1"};
    }
    for (const records::Field& field : records::RecordFields()) {
        SCOPED_TRACE(field.column);
        const auto it = columns.find(field.column);
        ASSERT_NE(it, columns.end());
        static const std::map<records::FieldType, std::pair<const char*, const char*>> types = {
            {records::FieldType::Text, {"TEXT", "text"}},
            {records::FieldType::Integer, {"INTEGER", "bigint"}},
            {records::FieldType::Real, {"REAL", "double precision"}},
            {records::FieldType::Time, {"TEXT", "timestamp with time zone"}},
        };
        const auto& type = types.at(field.type);
        EXPECT_EQ(it->second.first, sqlite ? type.first : type.second);
        EXPECT_EQ(it->second.second, field.presence == records::Presence::Key ||
                                         field.presence == records::Presence::Required);
        columns.erase(it);
    }
    EXPECT_TRUE(columns.empty()) << columns.begin()->first << " is no field of the record";
}

// Started inserts the row, Finished completes it; every field reads back as the log has it. A
// unit left as it was has its final record only. A second started record for a unit is an
// error; a second final record changes nothing.
TEST_P(DatabaseTest, StationsTwoWritesPerUnit) {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    std::string error;
    ASSERT_TRUE(db->Started(Unit(1, "started"), &error)) << error;
    std::vector<records::UnitRecord> units = All(*db);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(Line(units[0]), Line(Unit(1, "started")));

    ASSERT_TRUE(db->Finished(Unit(1, "failed"), &error)) << error;
    ASSERT_TRUE(db->Finished(Unit(2, "already current"), &error)) << error;
    EXPECT_FALSE(db->Started(Unit(1, "started"), &error));
    EXPECT_NE(error.find("unit 1 of run run-a already"), std::string::npos) << error;
    ASSERT_TRUE(db->Finished(Unit(1, "written"), &error)) << error;
    units = All(*db);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(Line(units[0]), Line(Unit(1, "failed")));
    EXPECT_EQ(Line(units[1]), Line(Unit(2, "already current")));
    EXPECT_EQ(units[0].durationS, 91.234);
    EXPECT_EQ(units[0].ackWaitMs, 0.457);
}

// Import: a unit not there is added, a final record completes a started unit, anything else
// stays; importing the same again adds nothing.
TEST_P(DatabaseTest, ImportAddsCompletesAndLeavesAlone) {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    std::string error;
    records::ImportCounts first;
    ASSERT_TRUE(db->Import({Unit(1, "started"), Unit(2, "written")}, &first, &error)) << error;
    EXPECT_EQ(std::make_tuple(first.added, first.completed, first.unchanged),
              std::make_tuple(2L, 0L, 0L));
    records::ImportCounts second;
    const std::vector<records::UnitRecord> more = {Unit(1, "written"), Unit(2, "failed"),
                                                   Unit(3, "started"), Unit(1, "written", "run-b")};
    ASSERT_TRUE(db->Import(more, &second, &error)) << error;
    EXPECT_EQ(second.added, 2);
    EXPECT_EQ(second.completed, 1);
    EXPECT_EQ(second.unchanged, 1);
    const std::vector<records::UnitRecord> before = All(*db);
    records::ImportCounts again;
    ASSERT_TRUE(db->Import(more, &again, &error)) << error;
    EXPECT_EQ(again.added + again.completed, 0);
    EXPECT_EQ(again.unchanged, 4);
    const std::vector<records::UnitRecord> after = All(*db);
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(Line(after[i]), Line(before[i]));
    }
    EXPECT_STREQ(records::OutcomeWord(after[0].outcome), "written");  // run-a 1: completed
    EXPECT_STREQ(records::OutcomeWord(after[1].outcome),
                 "written");  // run-a 2: the first final stands
    EXPECT_STREQ(records::OutcomeWord(after[2].outcome), "started");
}

// A log with values outside the records' rule: each such line is named with its field and left
// out, the others imported, and every store then holds the same records as the log's good lines
// (a NUL is not cut, a size not wrapped, a date not moved).
TEST_P(DatabaseTest, ImportLeavesOutWhatBreaksTheRuleAndNamesIt) {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    const std::string good1 = Line(Unit(1, "written"));
    const std::string good2 = Line(Unit(2, "failed"));
    // The good line with one field set to a value outside the rule.
    auto with = [](const char* key, const nlohmann::json& value) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(Line(Unit(9, "written")));
        j[key] = value;
        return j.dump();
    };
    const std::string lines[] = {
        good1,
        with("host", std::string("a\0b", 3)),
        with("image_size", std::numeric_limits<std::uint64_t>::max()),
        with("duration_s", 1e300),
        with("start", "9999-12-31T23:59:59.999Z"),
        with("host", std::string(1 << 20, 'h')),
        good2,
    };
    const std::string log = m_dir + "/hostile.jsonl";
    {
        std::ofstream out(log);
        for (const std::string& line : lines) {
            out << line << "\n";
        }
    }
    records::ImportCounts counts;
    records::LineCounts read;
    std::string error;
    ASSERT_TRUE(records::ImportLog(log, *db, &counts, &read, &error)) << error;
    EXPECT_EQ(counts.added, 2);
    EXPECT_EQ(read.records, 2);
    EXPECT_EQ(read.unreadable,
              (std::vector<std::string>{
                  "line 2: host: holds a NUL", "line 3: image_size is no size",
                  "line 4: duration_s: is not from 0 to 1000000000", "line 5: no start time",
                  "line 6: host: is longer than 255 bytes"}));
    const std::vector<records::UnitRecord> units = All(*db);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(Line(units[0]), good1);
    EXPECT_EQ(Line(units[1]), good2);
}

// A database made by the first schema is brought to the current one when opened for writing,
// its rows kept; one of a newer schema is refused and left as it is, for reading too.
TEST_P(DatabaseTest, SchemaVersions) {
    const records::schema::Step& first = records::schema::STEPS[0];
    ASSERT_EQ(first.version, 1);
    const bool sqlite = GetParam() == "sqlite";
    ASSERT_TRUE(m_db->Exec(std::string("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                                       "INSERT INTO schema_version VALUES (1);") +
                           (sqlite ? first.sqlite : first.postgres)))
        << m_db->Error();
    ASSERT_TRUE(
        m_db->Exec("INSERT INTO units (run, unit, start_time, outcome) VALUES ('old', 4, "
                   "'2025-01-02T03:04:05.006Z', 'written')"))
        << m_db->Error();
    {
        auto reading = Open(Access::Read);  // an older schema reads as it is
        ASSERT_NE(reading, nullptr);
        EXPECT_EQ(All(*reading).size(), 1u);
        EXPECT_EQ(Version(), "1");
    }
    auto db = Open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Version(), std::to_string(records::SCHEMA_VERSION));
    const std::vector<records::UnitRecord> units = All(*db);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].run, "old");
    EXPECT_EQ(records::FormatUtc(units[0].start), "2025-01-02T03:04:05.006Z");
    EXPECT_EQ(units[0].slot, "");  // a column added since, null in the rows from before
    const std::string indexes =
        sqlite ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'units_%' "
                 "ORDER BY name"
               : "SELECT indexname FROM pg_indexes WHERE indexname LIKE 'units_%' AND indexname "
                 "<> 'units_pkey' ORDER BY indexname";
    std::vector<std::string> names;
    for (const auto& row : m_db->Query(indexes)) {
        names.push_back(row[0].value_or(""));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"units_cell", "units_image", "units_port", "units_start"}));
    db.reset();

    ASSERT_TRUE(m_db->Exec("UPDATE schema_version SET version = 99")) << m_db->Error();
    for (Access access : {Access::Write, Access::Read}) {
        std::string error;
        EXPECT_EQ(records::OpenRecordDatabase(m_db->Target(), access, &error), nullptr);
        EXPECT_NE(error.find("newer dbloader (99; this one knows up to"), std::string::npos)
            << error;
    }
    EXPECT_EQ(Version(), "99");
}

// Reading a database that holds no records of ours says so.
TEST_P(DatabaseTest, ReadingADatabaseWithoutRecords) {
    ASSERT_TRUE(m_db->Exec("CREATE TABLE other (x INTEGER)")) << m_db->Error();
    std::string error;
    EXPECT_EQ(records::OpenRecordDatabase(m_db->Target(), Access::Read, &error), nullptr);
    EXPECT_NE(error.find("holds no dbloader records"), std::string::npos) << error;
}

// A database opened for reading is read and never written: the line's figures come, a write is
// refused by the database itself, and the row stays as it was.
TEST_P(DatabaseTest, OpenedForReadingItIsNeverWritten) {
    {
        auto db = Open();
        ASSERT_NE(db, nullptr);
        std::string error;
        ASSERT_TRUE(db->Finished(Unit(1, "written"), &error)) << error;
    }
    auto reader = Open(Access::Read);
    ASSERT_NE(reader, nullptr);
    std::string error;
    records::LineRows rows;
    records::Time start;
    ASSERT_TRUE(records::ParseUtc("2026-12-12T16:05:03.123Z", &start));
    ASSERT_TRUE(reader->Line(
        records::MakeLineQuery(records::SpanKind::Today, start, std::chrono::seconds(600)), &rows,
        &error))
        << error;
    EXPECT_EQ(rows.counts.size(), 1u);
    EXPECT_FALSE(reader->Finished(Unit(2, "written"), &error));
    EXPECT_FALSE(reader->Started(Unit(3, "started"), &error));
    EXPECT_EQ(All(*reader).size(), 1u);
}

// The units whose start falls on the days asked for, both days whole.
TEST_P(DatabaseTest, UnitsOfSomeDays) {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    std::vector<records::UnitRecord> units;
    for (const char* start : {"2026-12-11T23:59:59.999Z", "2026-12-12T00:00:00.000Z",
                              "2026-12-13T23:59:59.999Z", "2026-12-14T00:00:00.000Z"}) {
        records::UnitRecord r = Unit(static_cast<long>(units.size()), "written");
        records::ParseUtc(start, &r.start);
        units.push_back(r);
    }
    records::ImportCounts counts;
    std::string error;
    ASSERT_TRUE(db->Import(units, &counts, &error)) << error;
    records::DayRange range;
    ASSERT_TRUE(records::DayRange::FromText("2026-12-12", "2026-12-13", &range));
    std::vector<records::UnitRecord> found;
    ASSERT_TRUE(db->Units(range, &found, &error)) << error;
    std::vector<long> numbers;
    for (const records::UnitRecord& u : found) {
        numbers.push_back(u.unit);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<long>{1, 2}));
}

// A write the database refuses is an error that names it; the unit's row stays as started.
TEST_P(DatabaseTest, RefusedWriteIsAnError) {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    std::string error;
    ASSERT_TRUE(db->Started(Unit(1, "started"), &error)) << error;
    ASSERT_TRUE(m_db->Exec(GetParam() == "sqlite"
                               ? "CREATE TRIGGER refuse BEFORE UPDATE ON units BEGIN SELECT "
                                 "RAISE(ABORT, 'refused by the test'); END"
                               : "ALTER TABLE units ADD CONSTRAINT refuse CHECK (outcome = "
                                 "'started') NOT VALID"))
        << m_db->Error();
    EXPECT_FALSE(db->Finished(Unit(1, "written"), &error));
    EXPECT_NE(error.find("cannot write to the database " + records::RedactedUrl(m_db->Target())),
              std::string::npos)
        << error;
    const std::vector<records::UnitRecord> units = All(*db);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_STREQ(records::OutcomeWord(units[0].outcome), "started");
}

// Workers of one station write through one store at once, and two stations through stores of
// their own: every row arrives whole.
TEST_P(DatabaseTest, WritersAtOnce) {
    constexpr int STORES = 2;
    constexpr int THREADS = 3;
    constexpr int UNITS = 15;
    std::vector<std::unique_ptr<records::RecordDatabase>> stores;
    for (int s = 0; s < STORES; ++s) {
        stores.push_back(Open());
        ASSERT_NE(stores.back(), nullptr);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < STORES; ++s) {
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, s, t] {
                for (int u = 0; u < UNITS; ++u) {
                    const long unit = t * UNITS + u;
                    const std::string run = "station-" + std::to_string(s);
                    std::string error;
                    if (!stores[s]->Started(Unit(unit, "started", run), &error) ||
                        !stores[s]->Finished(Unit(unit, "written", run), &error)) {
                        ++failures;
                        ADD_FAILURE() << error;
                    }
                }
            });
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    const std::vector<records::UnitRecord> units = All(*stores[0]);
    EXPECT_EQ(units.size(), static_cast<std::size_t>(STORES * THREADS * UNITS));
    for (const records::UnitRecord& u : units) {
        EXPECT_STREQ(records::OutcomeWord(u.outcome), "written") << u.run << " " << u.unit;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DatabaseTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// What cannot be an SQLite database of ours is refused at once, and nothing is written into it:
// a missing folder, a folder, a FIFO (no writer would ever come), a file of another kind.
TEST(SqliteOpenTest, WhatCannotBeADatabaseIsRefusedAtOnce) {
    const std::string dir = MakeTempDir();
    const std::string fifo = dir + "/fifo.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string log = dir + "/units.jsonl";
    const std::string logText = R"({"unit":1,"outcome":"written"})"
                                "\n";
    std::ofstream(log) << logText;
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {dir + "/no-such-folder/units.db", "o such file"},
        {dir, "is no regular file"},
        {fifo, "is no regular file"},
        {log, "is no SQLite database"},
        {dir + "/missing.db", "no such file"},  // for reading only
    };
    for (const Case& c : cases) {
        for (Access access : {Access::Write, Access::Read}) {
            if (c.path == dir + "/missing.db" && access == Access::Write) {
                continue;  // made at first use
            }
            SCOPED_TRACE(c.path);
            const auto began = std::chrono::steady_clock::now();
            std::string error;
            EXPECT_EQ(records::OpenRecordDatabase(c.path, access, &error), nullptr);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
            EXPECT_NE(error.find(c.path), std::string::npos) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), logText);
    EXPECT_NE(access((dir + "/missing.db").c_str(), F_OK), 0) << "reading made the file";
}

// A server that cannot be reached is refused within the connection's time-out, with the reason,
// and a password in the URL is never shown.
TEST(PostgresOpenTest, UnreachableServerIsRefused) {
    const std::string dir = MakeTempDir();
    const std::string urls[] = {
        "postgresql:///units?host=" + dir + "/no-such-socket-folder&user=postgres",
        "postgresql://station:s3cret@127.0.0.1:1/units",  // nothing listens on port 1
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        std::string error;
        EXPECT_EQ(records::OpenRecordDatabase(url, Access::Write, &error), nullptr);
        EXPECT_NE(error.find("cannot reach the database"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

// However the URL holds a password, no piece of it is shown: not in the name messages give the
// database, not in what libpq says of a URL it cannot read or of a server it cannot reach.
TEST(PostgresOpenTest, PasswordsAreNeverShown) {
    const int port = ClosedPort();
    ASSERT_NE(port, 0);
    for (const std::string& url : UrlsWithPasswords(port)) {
        SCOPED_TRACE(url);
        std::vector<std::string> texts = {records::RedactedUrl(url)};
        for (Access access : {Access::Write, Access::Read}) {
            std::string error;
            EXPECT_EQ(records::OpenRecordDatabase(url, access, &error), nullptr);
            EXPECT_NE(error.find("the database "), std::string::npos) << error;
            texts.push_back(error);
        }
        for (const std::string& text : texts) {
            for (const char* piece : PASSWORD_PIECES) {
                EXPECT_EQ(text.find(piece), std::string::npos) << text;
            }
        }
    }

    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://u:pw@host:5432/db", "postgresql://u:***@host:5432/db"},
        {"postgresql://u@host/db", "postgresql://u@host/db"},
        {"postgresql://u:p?w#d@host/db", "postgresql://u:***@host/db"},
        {"postgresql://u:p/w@d@host/db", "postgresql://u:***@host/db"},
        {"postgres://host/db?user=u&password=pw&sslmode=require",
         "postgres://host/db?user=u&password=***&sslmode=require"},
        {"postgresql:///db?password=a&PASSWORD=b&pass%77ord=c&sslpassword=d&password",
         "postgresql:///db?password=***&PASSWORD=***&pass%77ord=***&sslpassword=***&password"},
        {"postgresql://host/db?application_name=a@b", "postgresql://host/db?application_name=a@b"},
        // An '@' after the host leaves in doubt where the user information ends: all up to it goes.
        {"postgresql://host:5432/db?application_name=a@b", "postgresql://host:***@b"},
        {"/srv/records/units.db", "/srv/records/units.db"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(records::RedactedUrl(c.url), c.shown);
    }

    // A message loses each password as written and decoded, also where two run into each other.
    const std::string url = "postgresql://u:Pa55%2Fw0rd@host/db?password=w0rd%3F";
    EXPECT_EQ(records::WithoutPasswords(
                  "\"" + url + "\" Pa55%2Fw0rd Pa55/w0rd w0rd%3F w0rd? Pa55/w0rd?; host", url),
              "\"postgresql://u:***@host/db?password=***\" *** *** *** *** ***; host");
}

}  // namespace
