// A database that goes away while dbloader-cli station writes units with --log: a PostgreSQL
// server of the test's own stopped outright and started again, an SQLite file locked by another
// connection past the station's limit. The station goes on, says the database is behind (on
// stderr and in its page's /status), catches up from its log, and ends with every unit's row equal
// to its final line; a station that ends while behind says what to import, and that import
// completes the database.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/database.h"
#include "records/json_lines.h"
#include "tests/page/http_probe.h"
#include "tests/records/test_database.h"
#include "tests/support/programs_test.h"

namespace {

using namespace std::chrono_literals;
using namespace programs_test;

using Key = std::pair<std::string, long>;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A PostgreSQL cluster of the test's own (the test run's shared one is used by other tests
// meanwhile): initdb into a temporary folder, no TCP, a Unix socket in that folder; as the
// `postgres` user when the test runs as root, as the server refuses root.
class PrivatePostgres {
  public:
    // Nothing, with the reason, where no server is installed or it cannot be started.
    static std::unique_ptr<PrivatePostgres> Start(const std::string& dir, std::string* why) {
        std::vector<std::filesystem::path> bins;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            if (std::filesystem::exists(e.path() / "bin" / "initdb")) {
                bins.push_back(e.path() / "bin");
            }
        }
        if (bins.empty()) {
            *why = "no PostgreSQL server is installed";
            return nullptr;
        }
        // The newest version: "9" sorts after "15" as text, not as a number.
        std::sort(bins.begin(), bins.end(), [](const auto& a, const auto& b) {
            return std::stoi(a.parent_path().filename().string()) <
                   std::stoi(b.parent_path().filename().string());
        });
        auto pg = std::unique_ptr<PrivatePostgres>(new PrivatePostgres(bins.back(), dir));
        std::filesystem::create_directories(dir + "/socket");
        if (getuid() == 0) {
            pg->m_as = {"/usr/sbin/runuser", "-u", "postgres", "--"};
            if (!pg->Run({"/usr/bin/chown", "-R", "postgres:postgres", dir}, false)) {
                *why = "cannot give the cluster's folder to postgres";
                return nullptr;
            }
        }
        if (!pg->Run({pg->m_bin + "/initdb", "-D", dir + "/data", "-U", "postgres", "--auth=trust",
                      "--no-locale", "-E", "UTF8"}) ||
            !pg->Up()) {
            *why = "cannot start a PostgreSQL cluster: " + pg->m_said;
            return nullptr;
        }
        pg->m_running = true;
        return pg;
    }

    // Stopped, and its folder (some 40 MB) removed.
    ~PrivatePostgres() {
        if (m_running) {
            Run({m_bin + "/pg_ctl", "-D", m_dir + "/data", "-m", "immediate", "-w", "stop"});
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Url() const {
        return "postgresql:///postgres?host=" + m_dir + "/socket&user=postgres";
    }

    // Stopped outright, as a crash or a pulled cable would: no connection is closed in order.
    bool Stop() {
        m_running =
            !Run({m_bin + "/pg_ctl", "-D", m_dir + "/data", "-m", "immediate", "-w", "stop"});
        return !m_running;
    }
    bool Up() {
        m_running = Run(
            {m_bin + "/pg_ctl", "-D", m_dir + "/data", "-l", m_dir + "/server.log", "-w", "-o",
             "-c listen_addresses='' -c unix_socket_directories='" + m_dir + "/socket'", "start"});
        return m_running;
    }
    const std::string& Said() const { return m_said; }

  private:
    PrivatePostgres(const std::filesystem::path& bin, std::string dir)
        : m_bin(bin.string()), m_dir(std::move(dir)) {}

    bool Run(std::vector<std::string> args, bool asPostgres = true) {
        if (asPostgres) {
            args.insert(args.begin(), m_as.begin(), m_as.end());
        }
        const std::string program = args.front();
        args.erase(args.begin());
        Child child(program, args, m_dir);
        const int code = child.Wait(RUN_LIMIT);
        m_said = child.Out() + child.Err();
        return code == 0;
    }

    const std::string m_bin;
    const std::string m_dir;
    std::vector<std::string> m_as;
    std::string m_said;
    bool m_running = false;
};

// How the test takes a database away from the station and gives it back.
struct Outage {
    std::string target;
    std::function<bool()> takeAway;
    std::function<bool()> giveBack;
};

class DatabaseOutageTest : public ProgramsTest {
  protected:
    // The database has a row for every unit of the log, equal to the unit's last line, and
    // nothing else.
    void ExpectRowsAreTheLog(const std::string& target, const std::string& log) {
        const std::map<Key, std::string> finals = FinalLines(log);
        const std::map<Key, records::UnitRecord> rows = StoredUnits(target);
        EXPECT_EQ(rows.size(), finals.size());
        for (const auto& [key, line] : finals) {
            ASSERT_EQ(rows.count(key), 1u) << line;
            EXPECT_EQ(records::RecordLine(rows.at(key)), line);
        }
    }

    static bool AnyUnitFailed(const std::string& log) {
        for (const auto& [key, line] : FinalLines(log)) {
            if (nlohmann::json::parse(line, nullptr, false).value("outcome", "") == "failed") {
                return true;
            }
        }
        return false;
    }

    static bool WaitForErr(Child& child, const std::string& text) {
        return WaitFor([&] { return child.Err().find(text) != std::string::npos; }, RUN_LIMIT);
    }

    // The station's /status, parsed; its page's port from the first line of its output.
    static nlohmann::json Status(Child& station) {
        const std::string first = station.FirstLine();
        const std::size_t colon = first.rfind(':');
        if (first.rfind("page: http://", 0) != 0 || colon == std::string::npos) {
            ADD_FAILURE() << "no page: " << first;
            return {};
        }
        const std::string port = first.substr(colon + 1, first.find('/', colon) - colon - 1);
        const std::string answer =
            HttpRequest(static_cast<std::uint16_t>(std::stoi(port)),
                        "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
        EXPECT_EQ(HttpStatus(answer), 200) << answer;
        return nlohmann::json::parse(HttpBody(answer), nullptr, false);
    }

    // Units written on two ports, one after another, for as long as the station runs.
    std::vector<std::string> Devices() {
        return {StartSim({"--units", "100000", "--unit-gap", "300"}),
                StartSim({"--units", "100000", "--unit-gap", "300"})};
    }

    // The database taken away while the station writes units: it goes on, is behind on the page,
    // catches up when the database is back, and ends with every unit in it. Then taken away
    // again and the station ended while behind: it says the import command, which completes it.
    void Run(const Outage& outage) {
        const std::string image = Image(8);
        const std::vector<std::string> ports = Devices();
        const std::string log = m_dir + "/units.jsonl";
        const std::vector<std::string> records = {"--log", log, "--db", outage.target};
        {
            SCOPED_TRACE("caught up while running");
            std::vector<std::string> extra = records;
            extra.insert(extra.end(), {"--page", "127.0.0.1:0"});
            auto station = ProgramsTest::Station(image, ports, extra);
            ASSERT_TRUE(station->WaitForOutput("unit 1: written", 60s)) << station->Err();
            ASSERT_TRUE(outage.takeAway());
            ASSERT_TRUE(WaitForErr(*station, "tries the database again in the background"))
                << station->Err();
            // Units go on while the database is behind.
            const std::size_t before = Count(station->Out(), ": written and verified");
            ASSERT_TRUE(WaitFor(
                [&] { return Count(station->Out(), ": written and verified") >= before + 3; },
                RUN_LIMIT))
                << station->Out();
            const nlohmann::json status = Status(*station);
            ASSERT_TRUE(status.is_object());
            ASSERT_EQ(status["databases"].size(), 1u) << status.dump();
            const nlohmann::json& db = status["databases"][0];
            EXPECT_EQ(db["behind"], true) << db.dump();
            EXPECT_GE(db["units"].get<long>(), 1) << db.dump();
            EXPECT_NE(db["reason"].get<std::string>().find("cannot"), std::string::npos)
                << db.dump();

            ASSERT_TRUE(outage.giveBack());
            ASSERT_TRUE(WaitForErr(*station, "is current again")) << station->Err();
            station->Signal(SIGINT);
            // The units are not what is tested here: one whose device a loaded machine kept from
            // answering in time fails, and the exit status says so. Judged by the log.
            EXPECT_EQ(station->Wait(RUN_LIMIT), AnyUnitFailed(log) ? 1 : 0)
                << station->Out() << station->Err();
            EXPECT_EQ(Count(station->Err(), "tries the database again in the background"), 1u)
                << station->Err();
            EXPECT_EQ(station->Err().find("still"), std::string::npos) << station->Err();
            ExpectRowsAreTheLog(outage.target, log);
        }
        {
            SCOPED_TRACE("ended while behind");
            auto station = ProgramsTest::Station(image, ports, records);
            ASSERT_TRUE(station->WaitForOutput("unit 1: written", 60s)) << station->Err();
            ASSERT_TRUE(outage.takeAway());
            ASSERT_TRUE(WaitForErr(*station, "tries the database again in the background"))
                << station->Err();
            station->Signal(SIGINT);
            EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();
            const std::string err = station->Err();
            const std::size_t open = err.find(" is still ");
            ASSERT_NE(open, std::string::npos) << err;
            const std::size_t from = err.find('`', open);
            const std::size_t to = err.find('`', from + 1);
            ASSERT_NE(to, std::string::npos) << err;
            const std::string command = err.substr(from + 1, to - from - 1);
            EXPECT_EQ(command.rfind("dbloader-cli import ", 0), 0u) << command;
            ASSERT_TRUE(outage.giveBack());
            // The command as the operator would paste it, after the program's folder.
            Child import("/bin/sh",
                         {"-c", std::filesystem::path(DBLOADER_CLI_PATH).parent_path().string() +
                                    "/" + command},
                         m_dir, "import");
            EXPECT_EQ(import.Wait(RUN_LIMIT), 0) << import.Err();
            EXPECT_NE(import.Out().find("units added"), std::string::npos) << import.Out();
            ExpectRowsAreTheLog(outage.target, log);
        }
    }
};

TEST_F(DatabaseOutageTest, PostgresStoppedOutrightAndStartedAgain) {
    std::string why;
    const auto server = PrivatePostgres::Start(MakeTempDir(), &why);
    if (server == nullptr) {
        GTEST_SKIP() << why;
    }
    Run({server->Url(), [&] { return server->Stop(); }, [&] { return server->Up(); }});
}

// Another connection holds the file's write lock longer than a station waits for it (20 s). It
// is closed when it lets go: this process reads the file afterwards, and two connections of one
// process to a file that other processes write are no case of the station's.
TEST_F(DatabaseOutageTest, SqliteLockedPastTheLimit) {
    const std::string path = m_dir + "/units.db";
    std::unique_ptr<TestDatabase> holder;
    Run({path,
         [&] {
             holder = TestDatabase::Sqlite(path);
             return holder->Exec("BEGIN IMMEDIATE");
         },
         [&] {
             const bool ok = holder->Exec("COMMIT");
             holder.reset();
             return ok;
         }});
}

}  // namespace
