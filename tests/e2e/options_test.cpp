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

}  // namespace
