// dbloader-cli station writing its units into databases beside its log, against dbloader-sim
// processes; then report and import over what it wrote. SQLite always; PostgreSQL too where
// DBLOADER_TEST_POSTGRES_URL names a server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/database.h"
#include "records/json_lines.h"
#include "records/record_log.h"
#include "tests/records/test_database.h"
#include "tests/support/image_file.h"
#include "tests/support/programs_test.h"

namespace {

using namespace std::chrono_literals;

using namespace programs_test;

using Key = std::pair<std::string, long>;

class RecordsStationTest : public ProgramsTest {
  protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        m_databases.push_back(TestDatabase::Sqlite(m_dir + "/units.db"));
        std::string why;
        if (TestDatabase::PostgresGiven(&why)) {
            m_databases.push_back(TestDatabase::Postgres(&why));
            ASSERT_NE(m_databases.back(), nullptr) << why;
        } else {
            std::cout << "[ NOTE     ] SQLite only: " << why << "\n";
        }
    }

    std::string Sim(const std::vector<std::string>& args) { return StartSim(args); }

    // The station on these ports, into every database.
    std::unique_ptr<Child> Station(const std::string& image, const std::vector<std::string>& ports,
                                   std::vector<std::string> extra) {
        for (const auto& db : m_databases) {
            extra.push_back("--db");
            extra.push_back(db->Target());
        }
        return ProgramsTest::Station(image, ports, extra);
    }

    std::map<Key, records::UnitRecord> Rows(const TestDatabase& db) {
        return StoredUnits(db.Target());
    }

    // Waits until every database has a unit as started.
    bool WaitForStartedRows() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            bool all = true;
            for (const auto& db : m_databases) {
                const auto rows = db->Query("SELECT count(*) FROM units WHERE outcome = 'started'");
                all = all && rows.size() == 1 && rows[0][0] == "1";
            }
            if (all) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::vector<std::unique_ptr<TestDatabase>> m_databases;
};

// Three ports: three units written on one, a unit that fails on another, a unit that holds the
// image already on the third; into SQLite and PostgreSQL at once, and the log. Every unit's row
// is its final line; the report is the same table from every source, also from databases the
// log was imported into, twice.
TEST_F(RecordsStationTest, ThreePortsIntoTheDatabasesAndTheLog) {
    const std::string image = Image(40);
    const std::vector<std::string> ports = {
        Sim({"--units", "3", "--unit-gap", "1200"}),
        Sim({"--fault", "block-ack:reply=15x*@3"}),
        Sim({"--stamp", std::to_string(IMAGE_STAMP)}),
    };
    const std::string log = m_dir + "/units.jsonl";
    auto station = Station(image, ports, {"--count", "5", "--log", log});
    ASSERT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();
    ASSERT_NE(station->Out().find("station: 3 written, 1 failed, 0 stopped, 1 already current"),
              std::string::npos)
        << station->Out();

    const std::map<Key, std::string> finals = FinalLines(log);
    ASSERT_EQ(finals.size(), 5u);
    for (const auto& db : m_databases) {
        SCOPED_TRACE(db->Kind());
        const std::map<Key, records::UnitRecord> rows = Rows(*db);
        ASSERT_EQ(rows.size(), finals.size());
        for (const auto& [key, line] : finals) {
            ASSERT_EQ(rows.count(key), 1u) << line;
            EXPECT_EQ(records::RecordLine(rows.at(key)), line);
        }
    }

    // The log imported into databases of its own, twice: the second time adds nothing.
    std::vector<std::unique_ptr<TestDatabase>> imported;
    imported.push_back(TestDatabase::Sqlite(m_dir + "/imported.db"));
    std::string why;
    if (TestDatabase::PostgresGiven(&why)) {
        imported.push_back(TestDatabase::Postgres(&why));
        ASSERT_NE(imported.back(), nullptr) << why;
    }
    for (const auto& db : imported) {
        SCOPED_TRACE(db->Kind());
        for (const char* says : {"import: 9 records read: 5 units added, 0 completed, 0 there "
                                 "already\n",
                                 "import: 9 records read: 0 units added, 0 completed, 5 there "
                                 "already\n"}) {
            auto import = Cli({"import", log, "--db", db->Target()});
            EXPECT_EQ(import->Wait(RUN_LIMIT), 0) << import->Err();
            EXPECT_EQ(import->Out(), says);
        }
        EXPECT_EQ(Rows(*db).size(), 5u);
    }

    std::vector<std::string> sources = {log};
    for (const auto& db : m_databases) {
        sources.push_back(db->Target());
    }
    for (const auto& db : imported) {
        sources.push_back(db->Target());
    }
    const std::string today = records::DayText(std::chrono::system_clock::now());
    const std::vector<std::vector<std::string>> requests = {
        {},
        {"--by", "port"},
        {"--by", "day", "--since", today, "--until", today},
        {"--by", "station", "--csv"},
        {"--by", "image", "--csv"},
        {"--since", "2000-01-01", "--until", "2000-01-02"},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(::testing::PrintToString(request));
        std::string first;
        for (const std::string& source : sources) {
            std::vector<std::string> args = {"report", source};
            args.insert(args.end(), request.begin(), request.end());
            auto report = Cli(args);
            ASSERT_EQ(report->Wait(RUN_LIMIT), 0) << source << ": " << report->Err();
            EXPECT_EQ(report->Err(), "") << source;
            if (source == sources.front()) {
                first = report->Out();
            } else {
                EXPECT_EQ(report->Out(), first) << source;
            }
        }
        if (request.size() == 3 && request[1] == "station") {
            // One run: 5 units, 3 written, 1 current, 1 failed; yield 3 / 4.
            EXPECT_NE(first.find("\nall,1,5,3,1,1,0,0,75.00,"), std::string::npos) << first;
            EXPECT_NE(first.find("\n1,block,retries used up at block N\n"), std::string::npos)
                << first;
        }
    }
}

// Two stations at once, each with its ports, into one SQLite file and one PostgreSQL database:
// every unit of both is there.
TEST_F(RecordsStationTest, TwoStationsIntoTheSameDatabases) {
    std::vector<std::unique_ptr<Child>> stations;
    for (int s = 0; s < 2; ++s) {
        // Each its own image file: a station holds its image for itself.
        const std::string image = Image(40 + s);
        const std::vector<std::string> ports = {Sim({"--units", "3", "--unit-gap", "1000"}),
                                                Sim({"--units", "3", "--unit-gap", "1000"})};
        stations.push_back(Station(image, ports, {"--count", "6"}));
    }
    std::set<std::string> runs;
    for (auto& station : stations) {
        ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();
    }
    for (const auto& db : m_databases) {
        SCOPED_TRACE(db->Kind());
        const std::map<Key, records::UnitRecord> rows = Rows(*db);
        EXPECT_EQ(rows.size(), 12u);
        std::set<std::string> runsHere;
        for (const auto& [key, row] : rows) {
            EXPECT_STREQ(records::OutcomeWord(row.outcome), "written")
                << key.first << " " << key.second;
            runsHere.insert(key.first);
        }
        EXPECT_EQ(runsHere.size(), 2u);
    }
}

// A station killed outright in the middle of a download leaves its unit as started, with no end:
// its line in the log, its row in every database. The download is held in a long clear phase
// (20 progress bytes 600 ms apart), so the kill lands in it however slow the machine is.
TEST_F(RecordsStationTest, KilledStationLeavesItsUnitStarted) {
    const std::string image = Image(8);
    const std::string port = Sim({"--clear-bytes", "20", "--clear-pace", "600"});
    const std::string log = m_dir + "/units.jsonl";
    auto station = Station(image, {port}, {"--log", log});
    ASSERT_TRUE(WaitForStartedRows()) << station->Out() << station->Err();
    station->Signal(SIGKILL);
    station->Wait(RUN_LIMIT);
    for (const auto& db : m_databases) {
        SCOPED_TRACE(db->Kind());
        const auto rows = db->Query("SELECT unit, port, outcome, end_time, duration_s FROM units");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "1");
        EXPECT_EQ(rows[0][1], port);
        EXPECT_EQ(rows[0][2], "started");
        EXPECT_EQ(rows[0][3], std::nullopt);
        EXPECT_EQ(rows[0][4], std::nullopt);
    }
    const std::map<Key, std::string> lines = FinalLines(log);
    ASSERT_EQ(lines.size(), 1u);
    const records::ParsedLine line = records::ParseRecordLine(lines.begin()->second);
    EXPECT_EQ(line.record.outcome, records::Outcome::Started);
    EXPECT_EQ(line.record.unit, 1);
    EXPECT_EQ(line.record.port, port);
    EXPECT_FALSE(line.record.end);
    // The report counts it as unfinished, from a database and from the log alike.
    for (const std::string& source : {m_databases[0]->Target(), log}) {
        auto report = Cli({"report", source, "--csv"});
        ASSERT_EQ(report->Wait(RUN_LIMIT), 0) << report->Err();
        EXPECT_NE(report->Out().find("\nall,1,0,0,0,0,1,,,\n"), std::string::npos)
            << source << ": " << report->Out();
    }
}

// A database that cannot be reached or written is an error before any device is touched.
TEST_F(RecordsStationTest, DatabaseThatCannotBeUsedIsAnErrorBeforeAnyDeviceIsTouched) {
    const std::string image = Image(8);
    const std::string port = Sim({"--verbose"});
    const std::string log = m_dir + "/units.jsonl";
    std::ofstream(log) << "";
    const std::string otherLog = m_dir + "/other.jsonl";
    const std::string otherText = R"({"unit":1,"outcome":"written"})"
                                  "\n";
    std::ofstream(otherLog) << otherText;
    struct Case {
        std::string target;
        const char* says;
    };
    const Case cases[] = {
        {m_dir + "/no-such-folder/units.db", "cannot open the database"},
        {m_dir, "is no regular file"},
        {otherLog, "is no SQLite database"},
        {log, "is the log; the database needs a file of its own"},
        {"postgresql:///units?host=" + m_dir + "/no-such-socket-folder&user=postgres",
         "cannot reach the database postgresql:///units"},
        {"postgresql://station:s3cret@127.0.0.1:1/units",
         "cannot reach the database postgresql://station:***@127.0.0.1:1/units"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto station = Cli({"station", image, "--port", port, "--log", log, "--db", c.target});
        EXPECT_EQ(station->Wait(RUN_LIMIT), 1);
        EXPECT_NE(station->Err().find(c.says), std::string::npos) << station->Err();
        EXPECT_EQ(station->Err().find("s3cret"), std::string::npos) << station->Err();
    }
    m_sims.back()->Stop(SIGTERM, RUN_LIMIT);  // all it saw is said by its end
    EXPECT_EQ(m_sims.back()->Err().find("host set"), std::string::npos) << m_sims.back()->Err();
    EXPECT_EQ(ReadAll(log), "");
    EXPECT_EQ(ReadAll(otherLog), otherText);
}

// No piece of a password in a database's URL reaches stdout or stderr, from report or from a
// station that cannot use the database.
TEST_F(RecordsStationTest, PasswordsAreNeverShown) {
    const std::string image = Image(8);
    const std::string device = Sim({});
    const int port = ClosedPort();
    ASSERT_NE(port, 0);
    for (const std::string& url : UrlsWithPasswords(port)) {
        SCOPED_TRACE(url);
        const std::vector<std::vector<std::string>> commands = {
            {"report", url}, {"station", image, "--port", device, "--db", url}};
        for (const auto& args : commands) {
            auto run = Cli(args);
            EXPECT_EQ(run->Wait(RUN_LIMIT), 1);
            const std::string said = run->Out() + run->Err();
            EXPECT_NE(said.find("cannot "), std::string::npos) << said;
            for (const char* piece : PASSWORD_PIECES) {
                EXPECT_EQ(said.find(piece), std::string::npos) << said;
            }
        }
    }
}

// Without a log, a database that refuses a write in the middle of a run stops the station from
// taking units, as a unit without a durable record is not written; the unit it refused stays
// started there. (With a log the station goes on: tests/records/database_outage_test.cpp.)
TEST_F(RecordsStationTest, DatabaseFailingMidRunWithoutALogStopsTheStation) {
    const std::string image = Image(8);
    for (const auto& db : m_databases) {
        SCOPED_TRACE(db->Kind());
        const std::string port = Sim({"--units", "3", "--unit-gap", "1500"});
        auto station = Cli({"station", image, "--port", port, "--db", db->Target()});
        ASSERT_TRUE(station->WaitForOutput("unit 1: written", 60s)) << station->Out();
        const bool sqlite = db->Kind() == "sqlite";
        ASSERT_TRUE(db->Exec(sqlite ? "CREATE TRIGGER refuse BEFORE UPDATE ON units BEGIN SELECT "
                                      "RAISE(ABORT, 'refused by the test'); END"
                                    : "ALTER TABLE units ADD CONSTRAINT refuse CHECK (outcome = "
                                      "'started') NOT VALID"))
            << db->Error();
        EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();
        EXPECT_NE(station->Err().find("cannot write to the database"), std::string::npos)
            << station->Err();
        EXPECT_NE(station->Err().find("the station stops taking units"), std::string::npos);
        EXPECT_EQ(station->Err().find("behind"), std::string::npos) << station->Err();

        const std::map<Key, records::UnitRecord> rows = Rows(*db);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_STREQ(records::OutcomeWord(rows.begin()->second.outcome), "written");
        EXPECT_EQ(std::next(rows.begin())->first.second, 2);
        EXPECT_STREQ(records::OutcomeWord(std::next(rows.begin())->second.outcome), "started");
        ASSERT_TRUE(
            db->Exec(sqlite ? "DROP TRIGGER refuse" : "ALTER TABLE units DROP CONSTRAINT refuse"))
            << db->Error();
    }
}

// A host name from the log reaches the terminal escaped and the spreadsheet as text. (A NUL is no
// part of a record: such a line is named and left out, see the records' rule.)
TEST_F(RecordsStationTest, ReportShowsHostileTextEscaped) {
    records::UnitRecord r;
    r.run = "run-x";
    r.unit = 1;
    r.host = "HOST";
    r.start = std::chrono::system_clock::now();
    r.end = r.start + 90s;
    r.durationS = 90;
    r.outcome = records::Outcome::Written;
    std::string line = records::RecordLine(r);
    line.replace(line.find("\"HOST\""), 6, R"("=abc\u007fdef\u001b[2J\u0007\u202ex")");
    const std::string log = m_dir + "/hostile.jsonl";
    std::ofstream(log) << line << "\n";
    const std::string shown = R"(=abc\x7fdef\x1b[2J\x07\u202ex)";
    const std::string figures =
        "     1      1        1        0       0        0           0  100.0%      90.0   90.0\n";
    struct Case {
        std::vector<std::string> args;
        std::string rows;  // the host's and the total's
    };
    const Case cases[] = {
        {{"report", log, "--by", "station"},
         shown + figures + "all" + std::string(shown.size() - 3, ' ') + figures},
        {{"report", log, "--by", "station", "--csv"},
         "'" + shown +
             ",1,1,1,0,0,0,0,100.00,90.000,90.000\nall,1,1,1,0,0,0,0,100.00,90.000,90.000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto report = Cli(c.args);
        EXPECT_EQ(report->Wait(RUN_LIMIT), 0) << report->Err();
        EXPECT_EQ(report->Err(), "");
        const std::string out = report->Out();
        EXPECT_NE(out.find("\n" + c.rows), std::string::npos) << out;
        EXPECT_EQ(
            std::count_if(out.begin(), out.end(),
                          [](char b) { return (b >= 0 && b < 0x20 && b != '\n') || b == 0x7f; }),
            0)
            << out;
    }
}

// A log with lines that are no records: a cut line is passed over, a line that is not JSON is
// named on stderr; the records are imported and reported all the same, and import's exit code
// says that not all of the log went in. A source that is no log is refused at once.
TEST_F(RecordsStationTest, LinesThatAreNoRecords) {
    records::UnitRecord r;
    r.run = "run-x";
    r.unit = 1;
    r.start = std::chrono::system_clock::now();
    r.end = r.start + 90s;
    r.durationS = 90;
    r.outcome = records::Outcome::Written;
    const std::string log = m_dir + "/mixed.jsonl";
    std::ofstream(log) << records::RecordLine(r) << "\n"
                       << R"({"cut_line":"{\"run\":\"x","noticed":"2026-12-12T10:00:00.000Z"})"
                       << "\nnot a record\n";
    auto import = Cli({"import", log, "--db", m_databases[0]->Target()});
    EXPECT_EQ(import->Wait(RUN_LIMIT), 1);
    EXPECT_EQ(import->Out(),
              "import: 1 records read: 1 units added, 0 completed, 0 there already, 1 cut line(s) "
              "passed over\n");
    EXPECT_NE(import->Err().find("1 line(s) are no records and were not imported (line 3: not a "
                                 "JSON object)"),
              std::string::npos)
        << import->Err();
    auto report = Cli({"report", log, "--csv"});
    EXPECT_EQ(report->Wait(RUN_LIMIT), 0);
    EXPECT_NE(report->Out().find("\nall,1,1,0,0,0,0,100.00,90.000,90.000\n"), std::string::npos)
        << report->Out();
    EXPECT_NE(report->Err().find("are left out of the report"), std::string::npos);

    const std::string fifo = m_dir + "/fifo.jsonl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& source : {fifo, m_dir + "/missing.jsonl", m_dir}) {
        SCOPED_TRACE(source);
        auto refused = Cli({"report", source});
        EXPECT_EQ(refused->Wait(RUN_LIMIT), 1);
        EXPECT_NE(refused->Err().find(source), std::string::npos) << refused->Err();
    }
    auto missing = Cli({"import", m_dir + "/missing.jsonl", "--db", m_dir + "/made.db"});
    EXPECT_EQ(missing->Wait(RUN_LIMIT), 1);
    EXPECT_NE(missing->Err().find("cannot read the log"), std::string::npos) << missing->Err();
    EXPECT_NE(access((m_dir + "/made.db").c_str(), F_OK), 0) << "import made the database";
    auto backwards = Cli({"import", m_databases[0]->Target(), "--db", m_dir + "/other.db"});
    EXPECT_EQ(backwards->Wait(RUN_LIMIT), 1);
    EXPECT_NE(backwards->Err().find("is an SQLite database, not a JSON Lines log"),
              std::string::npos)
        << backwards->Err();
}

}  // namespace
