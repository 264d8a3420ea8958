// The command line of dbloader-cli: what the user asked for, parsed without side effects.
#pragma once

#include <string>
#include <vector>

namespace cli {

enum class Command { None, Ports, Check, Version, Download, Station, Help, ShowVersion };

struct Options {
    Command command = Command::None;
    std::vector<std::string> ports;  // --port arguments in the order given, unresolved
    bool trace = false;
    std::string image;    // check, download, station
    bool verify = false;  // download: ask the device for its stamp afterwards
    long count = 0;       // station: stop after this many units (0: until Ctrl-C)
    std::string logPath;  // station: the record, appended
    bool force = false;   // station: write every unit, whatever its stamp
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;  // a short reason when !ok (a usage error, exit code 2)
};

// args without the program name. Options may stand before or after the command; "--" ends them.
ParseResult ParseArguments(const std::vector<std::string>& args);

std::string UsageText();

// Exit codes of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_JOB_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

}  // namespace cli
