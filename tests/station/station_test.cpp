// dbloader-cli station and download --verify against several dbloader-sim processes, as a
// production line would run them; the record is read back with a JSON parser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/record_log.h"
#include "station/sha256.h"
#include "tests/support/programs_test.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using namespace programs_test;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "2026-12-12T16:05:03.123Z"
bool IsUtcText(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

class StationTest : public ProgramsTest {
  protected:
    // A simulator; its port name (pts/N) is in m_ports.
    Child& Sim(std::vector<std::string> args) {
        m_ports.push_back(StartSim(args));
        return LastSim();
    }

    // The station on every simulator's port.
    std::unique_ptr<Child> Station(const std::string& image, std::vector<std::string> extra) {
        return ProgramsTest::Station(image, m_ports, extra);
    }

    std::string LogPath() const { return m_dir + "/units.jsonl"; }

    // Every line of the log parsed (a line that is no JSON object fails the test).
    std::vector<json> Records() {
        std::vector<json> records;
        for (const std::string& line : Lines(ReadAll(LogPath()))) {
            json j = json::parse(line, nullptr, false);
            EXPECT_TRUE(j.is_object()) << line;
            records.push_back(j);
        }
        return records;
    }

    // The final lines: every unit's last word (the started lines left out).
    std::vector<json> Finals() {
        std::vector<json> finals;
        for (const json& r : Records()) {
            if (r.value("outcome", "") != "started") {
                finals.push_back(r);
            }
        }
        return finals;
    }

    // Every started line is followed by its unit's final line, and every unit that was written
    // had its started line first: paired by run and unit.
    void ExpectPaired() {
        std::map<std::pair<std::string, long>, int> open;
        for (const json& r : Records()) {
            if (!r.contains("run")) {
                continue;  // a line from before
            }
            const auto key = std::make_pair(r["run"].get<std::string>(), r["unit"].get<long>());
            if (r["outcome"] == "started") {
                EXPECT_EQ(open[key]++, 0) << r.dump();
            } else if (r["outcome"] == "written") {
                EXPECT_EQ(open[key]--, 1) << "written without a started line first: " << r.dump();
            } else if (open[key] == 1) {
                --open[key];
            }
        }
        for (const auto& [key, n] : open) {
            EXPECT_EQ(n, 0) << "unit " << key.second << " started and never ended";
        }
    }

    // How many downloads a simulator has completed, as it says on stderr.
    // The downloads a simulator completed, once it has ended (it says what it did at its end).
    static int Downloads(Child& sim) {
        sim.Stop(SIGTERM, RUN_LIMIT);
        const std::string err = sim.Err();
        const std::string report = "dbloader-sim: download complete";
        int n = 0;
        for (std::size_t at = err.find(report); at != std::string::npos;
             at = err.find(report, at + 1)) {
            ++n;
        }
        return n;
    }

    std::map<std::string, std::vector<json>> ByPort(const std::vector<json>& records) {
        std::map<std::string, std::vector<json>> by;
        for (const json& r : records) {
            by[r.value("port", "")].push_back(r);
        }
        return by;
    }

    // The image's fields and the times, the same in every record.
    void ExpectCommonFields(const json& r, const std::string& image) {
        SCOPED_TRACE(r.dump());
        ASSERT_TRUE(r["start"].is_string() && r["end"].is_string());
        EXPECT_TRUE(IsUtcText(r["start"].get<std::string>()));
        EXPECT_TRUE(IsUtcText(r["end"].get<std::string>()));
        EXPECT_LE(r["start"].get<std::string>(), r["end"].get<std::string>());
        EXPECT_TRUE(r["usb_serial"].is_null());  // a pty has no USB adapter
        const std::string bytes = ReadAll(image);
        EXPECT_EQ(r["image"], image);
        EXPECT_EQ(r["image_size"], bytes.size());
        EXPECT_EQ(r["image_stamp"], IMAGE_STAMP_TEXT);
        station::Sha256 sha;
        sha.Update(bytes.data(), bytes.size());
        EXPECT_EQ(r["image_sha256"], sha.HexFinal());
        EXPECT_TRUE(r["duration_s"].is_number());
        EXPECT_GE(r["duration_s"].get<double>(), 0.0);
        EXPECT_TRUE(r["unit"].is_number_integer());
    }

    void ExpectWritten(const json& r) {
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["outcome"], "written");
        EXPECT_TRUE(r["reason"].is_null());
        EXPECT_TRUE(r["step"].is_null());
        EXPECT_TRUE(r["block"].is_null());
        EXPECT_EQ(r["device_stamp"], IMAGE_STAMP_TEXT);
    }

    // A device whose clear phase lasts 12 s: a download seen in progress is still in progress
    // when the test acts on it, however late the test looked.
    const std::vector<std::string> HELD_DOWNLOAD = {"--clear-bytes", "20", "--clear-pace", "600"};

    // Waits until the station has begun writing on the port.
    bool WaitForWriting(Child& station, const std::string& port) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        auto writing = [&] {
            for (const std::string& line : Lines(station.Out())) {
                if (line.rfind(port + " unit ", 0) == 0 &&
                    line.find(": writing") == line.size() - 9) {
                    return true;
                }
            }
            return false;
        };
        while (!writing()) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::vector<std::string> m_ports;
};

TEST_F(StationTest, ThreePortsThreeUnitsEachAreWrittenVerifiedAndRecorded) {
    const std::string image = Image(40);
    for (int k = 0; k < 3; ++k) {
        Sim({"--units", "3", "--unit-gap", "1500", "--save", m_dir + "/saved" + std::to_string(k)});
    }
    auto station = Station(image, {"--count", "9", "--log", LogPath()});
    ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();

    const std::vector<json> records = Finals();
    ASSERT_EQ(records.size(), 9u);
    ExpectPaired();
    std::set<long> units;
    for (const json& r : records) {
        ExpectCommonFields(r, image);
        ExpectWritten(r);
        units.insert(r["unit"].get<long>());
    }
    EXPECT_EQ(units, (std::set<long>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const auto byPort = ByPort(records);
    for (const std::string& p : m_ports) {
        EXPECT_EQ(byPort.count(p) ? byPort.at(p).size() : 0u, 3u) << p;
    }
    const std::string payload = ReadAll(image).substr(65536);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ReadAll(m_dir + "/saved" + std::to_string(k)), payload);
    }
    EXPECT_NE(station->Out().find("station: 9 written, 0 failed, 0 stopped"), std::string::npos)
        << station->Out();
}

// --count stops the station although units keep coming.
TEST_F(StationTest, CountStopsAfterThatManyUnits) {
    const std::string image = Image(8);
    Sim({"--units", "5", "--unit-gap", "1200"});
    auto station = Station(image, {"--count", "2", "--log", LogPath()});
    ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();
    const std::vector<json> records = Finals();
    ASSERT_EQ(records.size(), 2u);
    for (const json& r : records) {
        ExpectWritten(r);
    }
}

// A unit that refuses a block beyond the limit, and one that keeps its old stamp: both fail
// and are recorded so; the other port's units are written meanwhile.
TEST_F(StationTest, FailingUnitsAreRecordedAndDoNotDisturbTheOthers) {
    const std::string image = Image(8);
    Sim({"--units", "3", "--unit-gap", "1200"});
    const std::string good = m_ports.back();
    Sim({"--fault", "block-ack:reply=15x*@3"});
    const std::string refusing = m_ports.back();
    Sim({"--keep-stamp"});
    const std::string keeping = m_ports.back();
    auto station = Station(image, {"--count", "5", "--log", LogPath()});
    EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();

    // A failed unit stays on its port, beaconing: it is not written again.
    const auto byPort = ByPort(Finals());
    ExpectPaired();
    ASSERT_EQ(byPort.count(good) + byPort.count(refusing) + byPort.count(keeping), 3u);
    ASSERT_EQ(byPort.at(good).size(), 3u);
    for (const json& r : byPort.at(good)) {
        ExpectWritten(r);
    }
    ASSERT_EQ(byPort.at(refusing).size(), 1u);
    const json& refused = byPort.at(refusing)[0];
    ExpectCommonFields(refused, image);
    EXPECT_EQ(refused["outcome"], "failed");
    EXPECT_EQ(refused["step"], "block");
    EXPECT_EQ(refused["block"], 3);
    EXPECT_EQ(refused["reason"], "retries used up at block 3");
    EXPECT_TRUE(refused["device_stamp"].is_null());
    ASSERT_EQ(byPort.at(keeping).size(), 1u);
    const json& kept = byPort.at(keeping)[0];
    EXPECT_EQ(kept["outcome"], "failed");
    EXPECT_EQ(kept["step"], "verify");
    EXPECT_EQ(kept["reason"], "verify failed: the device reports " + SIM_STAMP_TEXT);
    EXPECT_EQ(kept["device_stamp"], SIM_STAMP_TEXT);
    EXPECT_NE(station->Out().find("station: 3 written, 2 failed, 0 stopped"), std::string::npos)
        << station->Out();
}

// A simulator killed in the middle of its download: that unit fails, the station goes on.
TEST_F(StationTest, UnitUnpluggedMidDownloadFailsAndTheStationGoesOn) {
    // About 12 s at 115200 baud: far longer than the test takes to see its first blocks.
    const std::string image = Image(1024);
    Child& doomed = Sim({"--line-rate", "115200", "--verbose"});
    const std::string doomedPort = m_ports.back();
    // Once its simulator is killed the port's node goes, but its number would be given to the
    // next pty any other process opens, and the station would meet a stranger's device there.
    // A descriptor of ours on it keeps the number taken until the test ends.
    const int keepNumber = open(("/dev/" + doomedPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(keepNumber, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{keepNumber};
    Sim({"--units", "2", "--unit-gap", "1200"});
    const std::string other = m_ports.back();
    auto station = Station(image, {"--log", LogPath()});
    // Some blocks in (the verbose simulator shows what the host sent, 16 bytes a line).
    auto hostLines = [&doomed] {
        const std::string err = doomed.Err();
        std::size_t n = 0;
        for (std::size_t at = err.find("host >"); at != std::string::npos;
             at = err.find("host >", at + 1)) {
            ++n;
        }
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (hostLines() < 60 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    doomed.Signal(SIGKILL);
    // The other port's two units are written meanwhile and after; then the station is stopped.
    auto done = [&] {
        const std::vector<json> records = Finals();
        const auto byPort = ByPort(records);
        return byPort.count(other) && byPort.at(other).size() == 2 && byPort.count(doomedPort) &&
               byPort.at(doomedPort).back().value("reason", "").find("went away") !=
                   std::string::npos;
    };
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    station->Signal(SIGINT);
    EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();

    const auto byPort = ByPort(Finals());
    ExpectPaired();
    ASSERT_EQ(byPort.count(doomedPort) + byPort.count(other), 2u) << station->Out();
    // A slow machine may have failed an earlier attempt on that port; the unit pulled out is
    // the last one there.
    for (const json& r : byPort.at(doomedPort)) {
        EXPECT_EQ(r["outcome"], "failed") << r.dump();
    }
    const json& r = byPort.at(doomedPort).back();
    EXPECT_EQ(r["step"], "block");
    EXPECT_TRUE(r["block"].is_number_integer());
    EXPECT_NE(r["reason"].get<std::string>().find("the port went away at block"), std::string::npos)
        << r.dump();
    ASSERT_EQ(byPort.at(other).size(), 2u);
    for (const json& w : byPort.at(other)) {
        ExpectWritten(w);
    }
}

// Ctrl-C during a download: once, the download finishes and is recorded; twice, it stops at its
// next wait and is recorded as stopped. Earlier records stay; every line stays a JSON object.
TEST_F(StationTest, CtrlCLetsTheDownloadFinishOrStopsIt) {
    struct Case {
        int interrupts;
        int exitCode;
        const char* outcome;
    };
    const std::string image = Image(8);
    for (const Case c : {Case{1, 0, "written"}, Case{2, 1, "stopped"}}) {
        SCOPED_TRACE(c.outcome);
        const std::string earlier =
            R"({"unit":0,"start":"2026-12-12T10:00:00.000Z","outcome":"written"})";
        std::ofstream(LogPath(), std::ios::trunc) << earlier << "\n";
        m_ports.clear();
        Sim(HELD_DOWNLOAD);
        auto station = Station(image, {"--log", LogPath()});
        ASSERT_TRUE(WaitForWriting(*station, m_ports.back())) << station->Out();
        station->Signal(SIGINT);
        if (c.interrupts == 2) {
            // Two signals sent at once may arrive as one: the second goes once the first is
            // taken.
            ASSERT_TRUE(station->WaitForOutput("stopping: ", RUN_LIMIT)) << station->Out();
            station->Signal(SIGINT);
        }
        EXPECT_EQ(station->Wait(RUN_LIMIT), c.exitCode) << station->Out() << station->Err();
        const std::vector<json> records = Finals();
        ASSERT_EQ(records.size(), 2u);
        ExpectPaired();
        EXPECT_EQ(records[0].dump(), json::parse(earlier).dump());
        EXPECT_EQ(records[1]["outcome"], c.outcome) << records[1].dump();
        EXPECT_NE(station->Out().find("station: "), std::string::npos);
    }
}

// An image changed on disk while the station runs: the next unit is not written with it, the
// record says why, and the station stops taking units.
TEST_F(StationTest, ImageChangedDuringTheRunStopsTheStation) {
    const std::string image = Image(8);
    Sim({"--units", "3", "--unit-gap", "1200"});
    auto station = Station(image, {"--log", LogPath()});
    ASSERT_TRUE(station->WaitForOutput("unit 1: written", 60s)) << station->Out();
    std::ofstream(image, std::ios::app) << "more";
    EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();
    const std::vector<json> records = Finals();
    ASSERT_EQ(records.size(), 2u);
    ExpectWritten(records[0]);
    EXPECT_EQ(records[1]["outcome"], "failed");
    EXPECT_EQ(records[1]["step"], "file");
    EXPECT_EQ(records[1]["reason"], "the image file changed since the station started");
}

// A record that cannot be kept stops the station before any device is touched.
TEST_F(StationTest, UnwritableLogIsAnErrorBeforeAnyDeviceIsTouched) {
    const std::string image = Image(8);
    Child& sim = Sim({"--verbose"});
    const std::string fifo = m_dir + "/fifo.jsonl";  // no reader will ever come
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& log : {m_dir + "/no-such-folder/units.jsonl", m_dir, fifo}) {
        SCOPED_TRACE(log);
        auto station = Station(image, {"--log", log});
        EXPECT_EQ(station->Wait(RUN_LIMIT), 1);
        EXPECT_NE(station->Err().find("cannot open the log " + log + " for appending"),
                  std::string::npos)
            << station->Err();
    }
    sim.Stop(SIGTERM, RUN_LIMIT);  // all it saw is said by its end
    EXPECT_EQ(sim.Err().find("host set"), std::string::npos) << sim.Err();
}

// download --verify: the device must report the image's stamp afterwards.
TEST_F(StationTest, DownloadVerifyAsksTheDeviceForTheNewStamp) {
    const std::string image = Image(8);
    struct Case {
        std::vector<std::string> simArgs;
        int exitCode;
        const char* lastLine;
    };
    const Case cases[] = {
        {{}, 0, "Success Download!"},
        {{"--keep-stamp"}, 1, "verify failed: the device reports 2015/09/14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastLine);
        Sim(c.simArgs);
        Child cli(DBLOADER_CLI_PATH, {"--port", m_ports.back(), "download", image, "--verify"},
                  m_dir);
        EXPECT_EQ(cli.Wait(RUN_LIMIT), c.exitCode) << cli.Err();
        const std::vector<std::string> lines = Lines(cli.Out());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Success Download!");
        EXPECT_EQ(lines.back(), c.lastLine);
    }
}

// The unit's stamp decides, not the silence. A written unit that restarts to apply its image (a
// pause, then beacons with the new stamp) is the same unit: it is not written again, and the next
// unit is. A unit swapped in after only 0.3 s of silence is found by its stamp and written.
TEST_F(StationTest, RestartedUnitIsWrittenOnceAndAFastSwapIsFound) {
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
    };
    const Case cases[] = {
        {"restart", {"--units", "2", "--restart-after", "1500", "--unit-stay", "2500"}},
        {"swap", {"--units", "2", "--swap-gap", "300", "--unit-stay", "2500"}},
    };
    const std::string image = Image(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(LogPath().c_str());
        m_ports.clear();
        std::vector<std::string> args = c.simArgs;
        args.push_back("--verbose");
        Child& sim = Sim(args);
        auto station = Station(image, {"--count", "2", "--log", LogPath()});
        ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();
        const std::vector<json> finals = Finals();
        ASSERT_EQ(finals.size(), 2u) << station->Out();
        for (const json& r : finals) {
            ExpectWritten(r);
        }
        ExpectPaired();
        // The second download went into the second unit: after the first had left (the
        // simulator's verbose notes, in the order they happened).
        const std::string err = sim.Err();
        const std::string complete = "-- download complete";
        const std::size_t second = err.find(complete, err.find(complete) + 1);
        ASSERT_NE(second, std::string::npos) << err.substr(0, 4000);
        EXPECT_LT(err.find("-- the unit leaves"), second);
        EXPECT_EQ(err.find(complete, second + 1), std::string::npos) << "a third download";
    }
}

// A unit that already holds the image is left as it is and recorded so, once; --force writes it
// all the same.
TEST_F(StationTest, UnitHoldingTheImageIsLeftAsItIsUnlessForced) {
    struct Case {
        std::vector<std::string> extra;
        const char* outcome;
        int downloads;
        const char* summary;
    };
    const Case cases[] = {
        {{}, "already current", 0, "station: 0 written, 0 failed, 0 stopped, 1 already current"},
        {{"--force"}, "written", 1, "station: 1 written, 0 failed, 0 stopped, 0 already current"},
    };
    const std::string image = Image(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        std::remove(LogPath().c_str());
        m_ports.clear();
        Child& sim = Sim({"--stamp", std::to_string(IMAGE_STAMP)});
        std::vector<std::string> args = {"--count", "1", "--log", LogPath()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto station = Station(image, args);
        ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();
        const std::vector<json> finals = Finals();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0]["outcome"], c.outcome);
        EXPECT_EQ(finals[0]["device_stamp"], IMAGE_STAMP_TEXT);
        ExpectCommonFields(finals[0], image);
        ExpectPaired();
        EXPECT_NE(station->Out().find(c.summary), std::string::npos) << station->Out();
        EXPECT_EQ(Downloads(sim), c.downloads) << sim.Err();
    }
}

// `station | head -1`: the reader of the station's output goes after one line; then the terminal
// closes (SIGHUP) during the downloads. Neither ends the station mid-download: the units in
// progress end, written, and every record is there.
TEST_F(StationTest, ClosedPipeAndHangUpLoseNoRecord) {
    const std::string image = Image(256);  // about 3 s a unit at 115200 baud
    Sim({"--line-rate", "115200"});
    Sim({"--line-rate", "115200"});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string errPath = m_dir + "/piped.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {DBLOADER_CLI_PATH, "station",  image,   "--port", m_ports[0],
                                     "--port",          m_ports[1], "--log", LogPath()};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string first;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        first += c;
    }
    close(out[0]);  // head -1 has its line and goes
    EXPECT_EQ(first.rfind("station: ", 0), 0u) << first;

    const auto until = std::chrono::steady_clock::now() + 60s;
    auto started = [&] {
        int n = 0;
        for (const json& r : Records()) {
            n += r.value("outcome", "") == "started";
        }
        return n;
    };
    while (started() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(started(), 2);
    kill(pid, SIGHUP);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string err = ReadAll(errPath);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    const std::vector<json> finals = Finals();
    ASSERT_EQ(finals.size(), 2u);
    for (const json& r : finals) {
        ExpectWritten(r);
    }
    ExpectPaired();
    EXPECT_NE(err.find("cannot write to standard output"), std::string::npos) << err;
}

// Without --port the station takes the USB serial ports only: opening a built-in port toggles
// its modem lines and can reset whatever is attached there.
TEST_F(StationTest, WithoutPortsOnlyUsbPortsAreTaken) {
    for (const char* usb : {"/sys/class/tty/ttyUSB0", "/sys/class/tty/ttyACM0"}) {
        if (access(usb, F_OK) == 0) {
            GTEST_SKIP() << "this machine has a USB serial port, which the station would take";
        }
    }
    Child station(DBLOADER_CLI_PATH, {"station", Image(8)}, m_dir);
    EXPECT_EQ(station.Wait(RUN_LIMIT), 1);
    EXPECT_NE(station.Err().find("no USB serial port"), std::string::npos) << station.Err();
}

// A disk that fills up while the station writes: the record that does not fit whole stops the
// station, naming the log and the room it needed, and is taken back, so that the log ends with
// whole lines and the summary counts as written exactly the units whose final record is in it; a
// restart on the still-full disk changes nothing. The disk holds 4 KiB for the log: a small tmpfs
// where this machine lets the test mount one, and everywhere a log that may not grow past 4 KiB.
TEST_F(StationTest, AFullDiskStopsTheStationWithWholeLinesAndTrueCounts) {
    struct Case {
        const char* name;
        bool tmpfs;
    };
    const Case cases[] = {{"a full tmpfs", true}, {"a file-size limit", false}};
    const std::string image = Image(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = LogPath();
        std::string limit = "unlimited";
        std::string disk;
        const auto umount = [](const std::string* path) {
            std::system(("umount " + *path).c_str());
        };
        std::unique_ptr<const std::string, decltype(umount)> unmount(nullptr, umount);
        if (c.tmpfs) {
            disk = m_dir + "/disk";
            mkdir(disk.c_str(), 0700);
            const std::string mount = "mount -t tmpfs -o size=64k tmpfs " + disk + " 2>/dev/null";
            if (std::system(mount.c_str()) != 0) {
                std::cout << "[ SKIPPED  ] " << c.name << ": no tmpfs may be mounted here\n";
                continue;
            }
            unmount.reset(&disk);
            // All but one page taken.
            std::ofstream(disk + "/filler") << std::string(15 * 4096, 'f');
            log = disk + "/units.jsonl";
        } else {
            std::remove(log.c_str());
            limit = "4";
        }
        m_ports.clear();
        Child& sim = Sim({"--units", "20", "--unit-gap", "1200"});
        const auto run = [&]() {
            return std::make_unique<Child>(
                "/bin/bash",
                std::vector<std::string>{"-c", "ulimit -f " + limit + "; exec \"$0\" \"$@\"",
                                         DBLOADER_CLI_PATH, "station", image, "--port",
                                         m_ports.back(), "--log", log, "--count", "20"},
                m_dir);
        };
        auto station = run();
        EXPECT_EQ(station->Wait(RUN_LIMIT), 1) << station->Out() << station->Err();
        const std::string err = station->Err();
        EXPECT_NE(err.find("cannot write the log " + log), std::string::npos) << err;
        EXPECT_NE(err.find("the record needs"), std::string::npos) << err;

        const std::string before = ReadAll(log);
        long written = 0;
        std::size_t finals = 0;
        for (const std::string& line : Lines(before)) {
            const json r = json::parse(line, nullptr, false);
            ASSERT_TRUE(r.is_object()) << "a line cut short: " << line;
            written += r.value("outcome", "") == "written" ? 1 : 0;
            finals += r.value("outcome", "") != "started" ? 1 : 0;
        }
        EXPECT_FALSE(before.empty() || before.back() != '\n');
        const std::string summary = "station: " + std::to_string(written) + " written";
        EXPECT_NE(station->Out().find(summary), std::string::npos)
            << "the log holds " << written << " written:\n"
            << station->Out();
        EXPECT_GE(Downloads(sim), written);

        // Again on the disk that is still full: refused at the first record, the log untouched.
        Sim({"--units", "20", "--unit-gap", "1200"});
        auto again = run();
        EXPECT_EQ(again->Wait(RUN_LIMIT), 1) << again->Out() << again->Err();
        EXPECT_EQ(ReadAll(log), before);
        EXPECT_GT(finals, 0u) << "no unit fitted on the disk at all";
    }
}

// Each unit's record keeps the median wait for a block's ACK; an adapter that holds the replies
// back (its latency timer at 16 ms) is named once on stderr, a prompt port not at all.
TEST_F(StationTest, AckWaitIsRecordedAndASlowAdapterNamedOnce) {
    struct Case {
        const char* adapter;
        double leastMs;  // the recorded wait lies in [leastMs, mostMs)
        double mostMs;
        bool hint;
    };
    const Case cases[] = {{"pty", 0, 11, false}, {"timer:16", 14, 40, true}};
    const std::string image = Image(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        std::remove(LogPath().c_str());
        m_ports.clear();
        Sim({"--units", "2", "--unit-gap", "1200", "--adapter", c.adapter});
        auto station = Station(image, {"--count", "2", "--log", LogPath()});
        ASSERT_EQ(station->Wait(RUN_LIMIT), 0) << station->Out() << station->Err();
        const std::vector<json> finals = Finals();
        ASSERT_EQ(finals.size(), 2u);
        for (const json& r : finals) {
            ExpectWritten(r);
            ASSERT_TRUE(r["ack_wait_ms"].is_number()) << r.dump();
            EXPECT_GE(r["ack_wait_ms"].get<double>(), c.leastMs);
            EXPECT_LT(r["ack_wait_ms"].get<double>(), c.mostMs);
        }
        const std::string err = station->Err();
        const std::string named = m_ports.back() + ": the device acknowledged each block";
        const std::size_t first = err.find(named);
        EXPECT_EQ(first != std::string::npos, c.hint) << err;
        if (first != std::string::npos) {
            EXPECT_EQ(err.find(named, first + 1), std::string::npos) << "said twice: " << err;
        }
    }
}

}  // namespace
