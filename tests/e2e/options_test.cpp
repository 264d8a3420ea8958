// The command line as parsed: commands, repeated --port, options on either side, usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

using cli::Command;

struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    Command command;
    std::vector<std::string> ports;
    bool trace;
    std::string image;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
    const ParseCase& c = GetParam();
    const cli::ParseResult r = cli::ParseArguments(c.args);
    ASSERT_EQ(r.ok, c.ok) << r.error;
    if (!c.ok) {
        EXPECT_FALSE(r.error.empty());
        return;
    }
    EXPECT_EQ(r.options.command, c.command);
    EXPECT_EQ(r.options.ports, c.ports);
    EXPECT_EQ(r.options.trace, c.trace);
    EXPECT_EQ(r.options.image, c.image);
}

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

}  // namespace
