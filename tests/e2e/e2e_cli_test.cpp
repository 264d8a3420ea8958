// dbloader-cli against dbloader-sim, both as processes: what a user or a script sees.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbloader_version.h"
#include "tests/support/child.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/image_file.h"

namespace {

std::string Dir() {
    static const std::string dir = MakeTempDir();
    return dir;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;

    std::string LastOutLine() const {
        std::istringstream lines(out);
        std::string line, last;
        while (std::getline(lines, line)) {
            last = line;
        }
        return last;
    }
};

// Runs dbloader-cli to its end with stdout and stderr in files (stderr is not a terminal).
CliRun RunCli(const std::vector<std::string>& args) {
    Child cli(DBLOADER_CLI_PATH, args, Dir());
    CliRun run;
    run.exitCode = cli.Wait(std::chrono::seconds(120));
    run.out = cli.Out();
    run.err = cli.Err();
    return run;
}

// dbloader-sim in the background; its first line of output names its device.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args = {})
        : m_sim(DBLOADER_SIM_PATH, args, Dir()) {
        path = m_sim.FirstLine();
    }

    std::string Name() const { return path.substr(std::string("/dev/").size()); }

    std::string path;

  private:
    Child m_sim;
};

bool AllDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "12.345 event": milliseconds with three decimals, a space, the event. Gives the event.
bool SplitTraceLine(const std::string& line, std::string* event) {
    const std::size_t dot = line.find('.');
    const std::size_t space = line.find(' ');
    if (dot == std::string::npos || space != dot + 4 || !AllDigits(line.substr(0, dot)) ||
        !AllDigits(line.substr(dot + 1, 3))) {
        return false;
    }
    *event = line.substr(space + 1);
    return true;
}

// "42%": a percentage line of the progress display.
bool IsPercentLine(const std::string& line) {
    return line.size() >= 2 && line.size() <= 4 && line.back() == '%' &&
           AllDigits(line.substr(0, line.size() - 1));
}

std::string Image(const std::string& name, const ImageLayout& layout) {
    return WriteImage(Dir() + "/" + name, layout);
}

TEST(CliTest, HelpAndVersion) {
    const CliRun version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The program's version, then the database libraries it carries with theirs.
    EXPECT_EQ(version.out.rfind(
                  std::string("dbloader-cli ") + DBLOADER_VERSION_TEXT + "\nrecords: SQLite 3.", 0),
              0u)
        << version.out;
    EXPECT_NE(version.out.find(", libpq "), std::string::npos) << version.out;
    const CliRun help = RunCli({"-h"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: dbloader-cli", 0), 0u);
}

TEST(CliTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"flash"}, {"check"}, {"version", "extra"}, {"--port"}, {"--bogus", "ports"}};
    for (const auto& args : cases) {
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
        EXPECT_NE(run.err.find("usage: dbloader-cli"), std::string::npos);
        EXPECT_TRUE(run.out.empty());
    }
}

// --port replaces the system's list: in the order given, by name, path or link.
TEST(CliTest, PortsListsTheGivenPortsInOrder) {
    SimProcess a, b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    const std::string link = Dir() + "/by-id-link";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(a.path, link);

    const CliRun run = RunCli({"--port", b.path, "--port", a.Name(), "--port", link, "ports"});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Name, description (none for a pty) and whether this user may open it.
    EXPECT_EQ(run.out, b.Name() + "\t\tok\n" + a.Name() + "\t\tok\n" + a.Name() + "\t\tok\n");
    const CliRun missing = RunCli({"--port", "/dev/no-such-port", "version"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no such port"), std::string::npos);
}

TEST(CliTest, CheckPrintsTheStampOrTheMessage) {
    ImageLayout good;
    ImageLayout magic;
    magic.magic = "ZOLt";
    ImageLayout stamp;
    stamp.stamp = 20131231;
    ImageLayout small;
    small.length = 65536;
    struct Case {
        std::string path;
        int exitCode;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {Image("good.bin", good), 0, "2015/09/14\n", ""},
        {Dir() + "/missing.bin", 1, "", "File Open Failed\n"},
        {Image("magic.bin", magic), 1, "", "It is not correct file.\n"},
        {Image("stamp.bin", stamp), 1, "", "It is not correct file.\n"},
        {Image("small.bin", small), 1, "", "It is not correct file.\n"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli({"check", c.path});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.path;
        EXPECT_EQ(run.out, c.out) << c.path;
        EXPECT_EQ(run.err, c.err) << c.path;
    }
}

TEST(CliTest, VersionPrintsTheDeviceStamp) {
    SimProcess sim({"--stamp", "20160105"});
    const CliRun run = RunCli({"--port", sim.path, "version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "2016/01/05\n");

    SimProcess zero({"--stamp", "0"});
    const CliRun invalid = RunCli({"--port", zero.path, "version"});
    EXPECT_EQ(invalid.exitCode, 1);
    EXPECT_EQ(invalid.out, "----/--/--\n");
}

// Every line of the trace starts with the milliseconds since start, three decimals.
TEST(CliTest, TraceShowsEveryEventOfTheVersionQuery) {
    SimProcess sim;
    const CliRun run = RunCli({"--trace", "--port", sim.path, "version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.err);
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) {
        std::string event;
        ASSERT_TRUE(SplitTraceLine(line, &event)) << line;
        events.push_back(event);
    }
    // A pty has no latency timer: the request for low latency is made and not taken.
    const std::vector<std::string> expected = {"open " + sim.Name() + " 4800",
                                               "low latency requested: not taken",
                                               "< FD",
                                               "> FE",
                                               "open " + sim.Name() + " 115200",
                                               "> 53",
                                               "< 53 59 4E",
                                               "purge",
                                               "< 44 41 54",
                                               "> 06",
                                               "< 82 7A 33 01",
                                               "> 82 7A 33 01",
                                               "< 06",
                                               "> 45",
                                               "< 06",
                                               "close"};
    // In this order, with other events between them.
    std::size_t at = 0;
    for (const std::string& e : events) {
        if (at < expected.size() && e == expected[at]) {
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size())
        << "missing " << expected[std::min(at, expected.size() - 1)] << " in\n"
        << run.err;
}

// The payload the device saved equals the file's whole blocks; progress goes to stderr as
// percentage lines when stderr is not a terminal.
TEST(CliTest, DownloadWritesThePayload) {
    const std::string saved = Dir() + "/saved.bin";
    SimProcess sim({"--save", saved, "--clear-bytes", "2"});
    ImageLayout layout;
    layout.length = 65536 + 128 * 300 + 50;
    layout.sizeWord = 0x100;
    const std::string image = Image("download.bin", layout);

    const CliRun run = RunCli({"--port", sim.path, "download", image});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.LastOutLine(), "Success Download!");
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(IsPercentLine(line)) << line;
    }
    const std::vector<std::uint8_t> expected = ExpectedPayload(layout);
    // The device writes its file once the download is complete, a moment after the host heard
    // the last ACK.
    const std::string wanted(expected.begin(), expected.end());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string payload = ReadFile(saved);
    while (payload != wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        payload = ReadFile(saved);
    }
    EXPECT_TRUE(payload == wanted);
}

// Through an adapter whose latency timer holds every ACK back, the download succeeds and one
// line on stderr names the wait, its cost and the remedy; stdout ends with the result as ever.
// (Through a bare pty stderr holds nothing but the progress: see DownloadWritesThePayload.)
TEST(CliTest, SlowAdapterDrawsOneHint) {
    SimProcess sim({"--adapter", "timer:16"});
    ImageLayout layout;
    layout.length = 65536 + 128 * 64;
    const std::string image = Image("slow.bin", layout);

    const CliRun run = RunCli({"--port", sim.path, "download", image});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.LastOutLine(), "Success Download!");
    std::vector<std::string> hints;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        if (!IsPercentLine(line)) {
            hints.push_back(line);
        }
    }
    ASSERT_EQ(hints.size(), 1u) << run.err;
    EXPECT_EQ(hints[0].rfind("dbloader-cli: the device acknowledged each block ", 0), 0u)
        << hints[0];
    EXPECT_NE(hints[0].find("(median of 64 blocks)"), std::string::npos) << hints[0];
    EXPECT_NE(hints[0].find("The port did not take low latency"), std::string::npos) << hints[0];
    // The command that lowers the timer, with the port filled in.
    EXPECT_NE(hints[0].find("dbloader-cli adapter " + sim.Name() + " --latency 1 "),
              std::string::npos)
        << hints[0];
}

// adapter over a fake sysfs (DBLOADER_SYSTEM_ROOT), its ports a simulated device's pty: the
// view; the timer set as root, with the udev rule that keeps it; the refusals with their
// reasons, nothing written.
TEST(CliTest, AdapterShowsAndSetsTheLatencyTimer) {
    SimProcess sim;
    FakeSysfs sysfs;
    sysfs.Add({"ttyUSB0", "1-1.4", "ftdi_sio", "0403", "6001", "A50285BI", "16"}, sim.path);
    sysfs.Add({"ttyACM0", "1-2", "cdc_acm", "2341", "0043", "", nullptr}, sim.path);
    const std::string timer = sysfs.TimerPath("ttyUSB0");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
        const char* timer;  // latency_timer afterwards
    };
    const Case cases[] = {
        {{"adapter", "ttyUSB0"},
         0,
         "port: ttyUSB0\nchip family: FTDI (driver ftdi_sio)\nUSB id: 0403:6001\n"
         "USB serial number: A50285BI\nUSB place: 1-1.4\nlatency timer: 16 ms\n"
         "low latency: not taken (the driver has no such setting or refused it)\n",
         "",
         "16\n"},
        {{"adapter", "ttyACM0", "--latency", "1"},
         1,
         "",
         "dbloader-cli: ttyACM0: not an adapter with a latency timer that the system keeps\n",
         "16\n"},
        {{"adapter", "ttyUSB7", "--latency", "1"},
         1,
         "",
         "dbloader-cli: no such port: ttyUSB7\n",
         "16\n"},
        {{"adapter", "ttyUSB0", "--latency", "1"},
         0,
         "ttyUSB0: latency timer set to 1 ms (it was 16 ms) until the adapter is plugged in "
         "again; to keep it, put this line in /etc/udev/rules.d/99-dbloader-latency.rules:\n"
         "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
         "ATTRS{serial}==\"A50285BI\", ATTR{latency_timer}=\"1\"\n",
         "",
         "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(ReadFile(timer), c.timer);
    }
}

// A failure: the last stdout line says so and one stderr line says why; the trace shows the
// range and the bar going back to 0.
TEST(CliTest, FailedDownloadSaysWhy) {
    SimProcess sim({"--fault", "final-ack:silent"});
    ImageLayout layout;
    layout.length = 65536 + 128;
    const std::string image = Image("fail.bin", layout);

    const CliRun run = RunCli({"--trace", "--port", sim.path, "download", image});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.LastOutLine(), "Fail Download!");
    EXPECT_NE(run.err.find(" range 0 41\n"), std::string::npos);
    EXPECT_NE(run.err.find(" progress 40\n"), std::string::npos);
    EXPECT_NE(run.err.find(" progress 0\n"), std::string::npos);
    EXPECT_NE(run.err.find("dbloader-cli: the device stopped answering at step final END\n"),
              std::string::npos)
        << run.err;

    ImageLayout refused;
    refused.stamp = 20131231;
    const CliRun check = RunCli({"--port", sim.path, "download", Image("refused.bin", refused)});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_EQ(check.err, "It is not correct file.\n");
    EXPECT_TRUE(check.out.empty());
}

// A single --port that does not open: discovery passes it over, and the user is told why.
TEST(CliTest, BusyPortIsNamed) {
    SimProcess sim;
    const int fd = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    const CliRun run = RunCli({"--port", sim.path, "version"});

    close(fd);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "----/--/--\n");
    EXPECT_NE(run.err.find("is busy"), std::string::npos) << run.err;

    // A character device that opens but is no terminal is told as such, not as busy.
    const CliRun null = RunCli({"--port", "/dev/null", "version"});
    EXPECT_EQ(null.exitCode, 1);
    EXPECT_EQ(null.err, "dbloader-cli: no device answered: /dev/null is not a serial port\n");
}

}  // namespace
