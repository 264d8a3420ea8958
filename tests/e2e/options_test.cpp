// The command line as parsed: commands, repeated --port, options on either side, usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

using cli::Command;

// One table row for ParseTest: the arguments handed to ParseArguments, whether they must parse,
// and the command, ports, trace flag and image expected. The last four are compared only when ok
// is true, so refused rows leave them at Command::None and empty, and the test never reads them.
struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    Command command;
    // Expected in the order given on the command line. Both "--port X" and "--port=X" append, as
    // the second row shows.
    std::vector<std::string> ports;
    bool trace;
    std::string image;
};

// Value-parameterised fixture: gtest runs Parses once for each ParseCase listed in
// INSTANTIATE_TEST_SUITE_P below.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
    const ParseCase& c = GetParam();
    const cli::ParseResult r = cli::ParseArguments(c.args);
    // ASSERT rather than EXPECT, so a wrong verdict stops the row before its fields are compared.
    // r.error is streamed so that an unexpected refusal shows its own message.
    ASSERT_EQ(r.ok, c.ok) << r.error;
    // A refusal is only required to carry some message, whatever its wording. Options are not
    // inspected on a refused parse.
    if (!c.ok) {
        EXPECT_FALSE(r.error.empty());
        return;
    }
    EXPECT_EQ(r.options.command, c.command);
    EXPECT_EQ(r.options.ports, c.ports);
    EXPECT_EQ(r.options.trace, c.trace);
    EXPECT_EQ(r.options.image, c.image);
}

// Options may stand before or after the command ("download a.bin --port pts/1"). "--" ends option
// reading, so "-odd.bin" becomes the image. "--help" after a command yields Command::Help. An
// empty "--port=" value, a second operand and an unknown "-x" are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{{"ports"}, true, Command::Ports, {}, false, ""},
        ParseCase{{"--port", "ttyUSB0", "--port=/dev/pts/3", "--trace", "version"},
                  true,
                  Command::Version,
                  {"ttyUSB0", "/dev/pts/3"},
                  true,
                  ""},
        ParseCase{{"download", "a.bin", "--port", "pts/1"},
                  true,
                  Command::Download,
                  {"pts/1"},
                  false,
                  "a.bin"},
        ParseCase{{"check", "--", "-odd.bin"}, true, Command::Check, {}, false, "-odd.bin"},
        ParseCase{{"version", "--help"}, true, Command::Help, {}, false, ""},
        ParseCase{{"--version"}, true, Command::ShowVersion, {}, false, ""},
        ParseCase{{}, false, Command::None, {}, false, ""},
        ParseCase{{"flash"}, false, Command::None, {}, false, ""},
        ParseCase{{"check"}, false, Command::None, {}, false, ""},
        ParseCase{{"version", "extra"}, false, Command::None, {}, false, ""},
        ParseCase{{"download", "a.bin", "b.bin"}, false, Command::None, {}, false, ""},
        ParseCase{{"version", "--port"}, false, Command::None, {}, false, ""},
        ParseCase{{"--port=", "version"}, false, Command::None, {}, false, ""},
        ParseCase{{"-x", "version"}, false, Command::None, {}, false, ""}));

// station --page [ADDR:]PORT: 127.0.0.1 unless an address is given; nothing else takes it.
TEST(PageOptionTest, AddressAndPort) {
    // One --page row. When no --page is given, the address stays empty and the port is -1; these
    // are the values the first row expects.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string address;
        int port;
    };
    const Case cases[] = {
        {{"station", "a.bin"}, true, "", -1},
        {{"station", "a.bin", "--page", "8080"}, true, "127.0.0.1", 8080},
        {{"station", "a.bin", "--page=0"}, true, "127.0.0.1", 0},
        {{"--page", "0.0.0.0:80", "station", "a.bin"}, true, "0.0.0.0", 80},
        {{"station", "a.bin", "--page", "[::1]:65535"}, true, "::1", 65535},
        {{"station", "a.bin", "--page", "65536"}, false, "", -1},
        {{"station", "a.bin", "--page", "http"}, false, "", -1},
        {{"station", "a.bin", "--page", ":80"}, false, "", -1},
        {{"station", "a.bin", "--page", "10.0.0.1:"}, false, "", -1},
        {{"station", "a.bin", "--page", "[::1]80"}, false, "", -1},
        {{"station", "a.bin", "--page"}, false, "", -1},
        {{"download", "a.bin", "--page", "8080"}, false, "", -1},
    };
    // Address and port are compared only when the parse succeeded; a refused row checks the
    // verdict alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const cli::ParseResult r = cli::ParseArguments(c.args);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (r.ok) {
            EXPECT_EQ(r.options.pageAddress, c.address);
            EXPECT_EQ(r.options.pagePort, c.port);
        }
    }
}

// Station options land in their own fields: --count 12 as a number and --log in either spelling as
// a path. force is false unless --force is given. --verify is accepted before download's image.
TEST(CommandLineTest, StationAndDownloadOptions) {
    const cli::ParseResult station = cli::ParseArguments(
        {"station", "a.bin", "--port", "ttyUSB0", "--count", "12", "--log=units.jsonl"});
    ASSERT_TRUE(station.ok) << station.error;
    EXPECT_EQ(station.options.command, cli::Command::Station);
    EXPECT_EQ(station.options.image, "a.bin");
    EXPECT_EQ(station.options.count, 12);
    EXPECT_EQ(station.options.logPath, "units.jsonl");
    EXPECT_FALSE(station.options.force);
    EXPECT_TRUE(cli::ParseArguments({"station", "a.bin", "--force"}).options.force);
    const cli::ParseResult verify = cli::ParseArguments({"download", "--verify", "a.bin"});
    ASSERT_TRUE(verify.ok) << verify.error;
    EXPECT_TRUE(verify.options.verify);
    // Each list here must be refused. They cover a missing image, a count of 0 or one that is not
    // a number, an option with no value, and station-only or download-only options given to
    // another command.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"station"},
             {"station", "a.bin", "--count", "0"},
             {"station", "a.bin", "--count", "x"},
             {"station", "a.bin", "--count"},
             {"station", "a.bin", "--log"},
             {"version", "--verify"},
             {"download", "a.bin", "--count", "3"},
             {"download", "a.bin", "--log", "f"},
             {"download", "a.bin", "--force"},
         }) {
        EXPECT_FALSE(cli::ParseArguments(bad).ok) << ::testing::PrintToString(bad);
    }
}

// report, import and line: their operand, their options and where each belongs, the dates and words
// they take.
TEST(CommandLineTest, ReportAndImportOptions) {
    // report takes the database as its operand, dates for --since and --until in either option
    // form, a --by word and the --csv flag.
    const cli::ParseResult report =
        cli::ParseArguments({"report", "units.db", "--since", "2026-12-01", "--until=2026-12-31",
                             "--by", "port", "--csv"});
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_EQ(report.options.command, cli::Command::Report);
    EXPECT_EQ(report.options.source, "units.db");
    EXPECT_EQ(report.options.since, "2026-12-01");
    EXPECT_EQ(report.options.until, "2026-12-31");
    EXPECT_EQ(report.options.by, "port");
    EXPECT_TRUE(report.options.csv);
    const cli::ParseResult import =
        cli::ParseArguments({"import", "units.jsonl", "--db", "postgresql://line/units"});
    ASSERT_TRUE(import.ok) << import.error;
    EXPECT_EQ(import.options.source, "units.jsonl");
    EXPECT_EQ(import.options.databases, std::vector<std::string>{"postgresql://line/units"});
    // One --silent-after row: the text given and the seconds expected. nullptr leaves the option
    // out, which gives 600. A bare "15" comes out as 900, the same as "15m", so a number without a
    // unit counts as minutes. "90s" gives 90 and "2h" gives 7200.
    struct Silent {
        const char* value;
        long seconds;
    };
    for (const Silent& s : {Silent{nullptr, 600}, Silent{"90s", 90}, Silent{"15", 900},
                            Silent{"15m", 900}, Silent{"2h", 7200}}) {
        // Built anew for each row, because line needs both a database operand and --page to parse
        // at all.
        std::vector<std::string> args = {"line", "postgresql:///line", "--page", "0.0.0.0:8080"};
        if (s.value != nullptr) {
            args.insert(args.end(), {"--silent-after", s.value});
        }
        const cli::ParseResult line = cli::ParseArguments(args);
        ASSERT_TRUE(line.ok) << line.error;
        EXPECT_EQ(line.options.command, cli::Command::Line);
        EXPECT_EQ(line.options.source, "postgresql:///line");
        EXPECT_EQ(line.options.pageAddress, "0.0.0.0");
        EXPECT_EQ(line.options.pagePort, 8080);
        EXPECT_EQ(line.options.silentAfterS, s.seconds) << (s.value ? s.value : "");
    }
    // --db may repeat in either form, and the values are kept in the order given.
    const cli::ParseResult station =
        cli::ParseArguments({"station", "a.bin", "--db", "a.db", "--db=postgresql:///b"});
    ASSERT_TRUE(station.ok) << station.error;
    EXPECT_EQ(station.options.databases, (std::vector<std::string>{"a.db", "postgresql:///b"}));
    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    // Each row pairs arguments with a part of the message expected. "2026-02-30" has the right
    // shape but is not a calendar date, so it is refused. --since later than --until is refused.
    // "0", "5d" and "169h" are refused while "2h" above is taken. Options given to the wrong
    // command name the command they belong to.
    const Bad bad[] = {
        {{"report"}, "report needs a database or a log"},
        {{"import", "units.jsonl"}, "import needs one --db"},
        {{"import", "units.jsonl", "--db", "a.db", "--db", "b.db"}, "import needs one --db"},
        {{"report", "a.db", "--since", "2026-02-30"}, "--since needs a date, YYYY-MM-DD"},
        {{"report", "a.db", "--until", "12/31/2026"}, "--until needs a date, YYYY-MM-DD"},
        {{"report", "a.db", "--since", "2026-12-02", "--until", "2026-12-01"},
         "--since 2026-12-02 is after --until 2026-12-01"},
        {{"report", "a.db", "--by", "week"}, "--by takes image, port, day or station"},
        {{"report", "a.db", "--by"}, "--by takes image, port, day or station"},
        {{"report", "a.db", "--db", "b.db"}, "--db belongs to station and import"},
        {{"station", "a.bin", "--csv"}, "--csv belongs to report"},
        {{"import", "u.jsonl", "--db", "a.db", "--since", "2026-12-01"},
         "--since belongs to report"},
        {{"station", "a.bin", "--db"}, "--db needs a database"},
        {{"station", "a.bin", "--db="}, "--db needs a database"},
        {{"line", "a.db"}, "line needs --page"},
        {{"line", "--page", "8080"}, "line needs a database"},
        {{"line", "mysql://h/db", "--page", "8080"}, "an SQLite file or a postgresql:// URL"},
        {{"line", "a.db", "--page", "8080", "--silent-after", "0"}, "--silent-after needs"},
        {{"line", "a.db", "--page", "8080", "--silent-after", "5d"}, "--silent-after needs"},
        {{"line", "a.db", "--page", "8080", "--silent-after", "169h"}, "--silent-after needs"},
        {{"report", "a.db", "--silent-after", "5m"}, "--silent-after belongs to line"},
    };
    for (const Bad& b : bad) {
        const cli::ParseResult r = cli::ParseArguments(b.args);
        EXPECT_FALSE(r.ok) << ::testing::PrintToString(b.args);
        EXPECT_NE(r.error.find(b.error), std::string::npos)
            << ::testing::PrintToString(b.args) << ": " << r.error;
    }
}

// The station's slots: --slot checked as it is read and kept in its order, --slots a file read
// later, neither with --port.
TEST(CommandLineTest, SlotOptions) {
    // --slot values are kept in the order given (b before a), not sorted. --slots keeps only the
    // file name at parse time.
    const cli::ParseResult station =
        cli::ParseArguments({"station", "a.bin", "--slot", "b=usb:1-1.2", "--slot=a=serial:X",
                             "--slots", "fixture.slots"});
    ASSERT_TRUE(station.ok) << station.error;
    EXPECT_EQ(station.options.slots, (std::vector<std::string>{"b=usb:1-1.2", "a=serial:X"}));
    EXPECT_EQ(station.options.slotsFile, "fixture.slots");
    // report also accepts "slot" for --by, alongside the words listed in the --by message above.
    EXPECT_EQ(cli::ParseArguments({"report", "a.db", "--by", "slot"}).options.by, "slot");
    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    // A slot without NAME=, one with nothing after "usb:", or --slot with no value is refused.
    // --slot or --slots together with --port is refused whichever comes first, and --slot is
    // refused on download.
    const Bad bad[] = {
        {{"station", "a.bin", "--slot", "usb:1-1.2"}, "--slot needs NAME=WHERE"},
        {{"station", "a.bin", "--slot", "a=usb:"}, "--slot needs NAME=WHERE"},
        {{"station", "a.bin", "--slot"}, "--slot needs NAME=WHERE"},
        {{"station", "a.bin", "--slots"}, "--slots needs a file name"},
        {{"station", "a.bin", "--port", "ttyUSB0", "--slot", "a=usb:1-1.2"},
         "do not go with --port"},
        {{"station", "a.bin", "--slots", "f", "--port", "ttyUSB0"}, "do not go with --port"},
        {{"download", "a.bin", "--slot", "a=usb:1-1.2"}, "--slot belongs to station"},
    };
    for (const Bad& b : bad) {
        const cli::ParseResult r = cli::ParseArguments(b.args);
        EXPECT_FALSE(r.ok) << ::testing::PrintToString(b.args);
        EXPECT_NE(r.error.find(b.error), std::string::npos)
            << ::testing::PrintToString(b.args) << ": " << r.error;
    }
}

// adapter: a port or --all, and --latency in the timer's range.
TEST(CommandLineTest, AdapterOptions) {
    // One adapter row. An empty error means the arguments must parse. latencyMs is 0 when
    // --latency is absent, which the valid range 1 to 255 never yields.
    struct Case {
        std::vector<std::string> args;
        const char* error;  // empty: parses
        std::string port;
        bool all;
        long latencyMs;
    };
    // A port operand or --all, never both: "--all COM7" reports COM7 as unexpected. --latency
    // accepts 1 and 255 and refuses 0, 256, -1 and a missing value, all with the same range
    // message.
    const Case cases[] = {
        {{"adapter", "COM7"}, "", "COM7", false, 0},
        {{"adapter", "ttyUSB0", "--latency", "1"}, "", "ttyUSB0", false, 1},
        {{"adapter", "--all", "--latency=255"}, "", "", true, 255},
        {{"adapter", "--all"}, "", "", true, 0},
        {{"adapter"}, "adapter needs a port", "", false, 0},
        {{"adapter", "--all", "COM7"}, "unexpected argument COM7", "", false, 0},
        {{"adapter", "COM7", "--latency", "0"},
         "--latency needs a latency timer in ms, 1 to 255",
         "",
         false,
         0},
        {{"adapter", "COM7", "--latency", "256"}, "1 to 255", "", false, 0},
        {{"adapter", "COM7", "--latency", "-1"}, "1 to 255", "", false, 0},
        {{"adapter", "COM7", "--latency"}, "1 to 255", "", false, 0},
        {{"download", "a.bin", "--latency", "1"}, "--latency belongs to adapter", "", false, 0},
        {{"ports", "--all"}, "--all belongs to adapter", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const cli::ParseResult r = cli::ParseArguments(c.args);
        // Tests the first character, so an empty error string selects the parsing branch below.
        if (*c.error != '\0') {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            continue;
        }
        // A parsing row must yield Command::Adapter with its port, its --all flag and its timer
        // value exactly.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.options.command, cli::Command::Adapter);
        EXPECT_EQ(r.options.adapterPort, c.port);
        EXPECT_EQ(r.options.allAdapters, c.all);
        EXPECT_EQ(r.options.latencyMs, c.latencyMs);
    }
}

}  // namespace
