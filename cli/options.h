// The command line of dbloader-cli: what the user asked for, parsed without side effects.
#pragma once

#include <string>
#include <vector>

namespace cli {

enum class Command {
    None,
    Ports,
    Check,
    Version,
    Download,
    Station,
    Report,
    Import,
    Adapter,
    Line,
    Help,
    ShowVersion
};

struct Options {
    Command command = Command::None;
    std::vector<std::string> ports;  // --port arguments in the order given, unresolved
    bool trace = false;
    std::string image;    // check, download, station
    bool verify = false;  // download: ask the device for its stamp afterwards
    long count = 0;       // station: stop after this many units (0: until Ctrl-C)
    std::string logPath;  // station: the record, appended
    bool force = false;   // station: write every unit, whatever its stamp
    // station: --slot NAME=WHERE in the order given (checked), and --slots FILE (not yet read)
    std::vector<std::string> slots;
    std::string slotsFile;
    // station: the databases the units are recorded in (--db, repeatable); import: the one
    std::vector<std::string> databases;
    std::string source;  // report: a database or a log; import: the log; line: the database
    std::string since;   // report: YYYY-MM-DD, or empty
    std::string until;
    std::string by;  // report: "", "image", "port", "day", "station", "slot"
    bool csv = false;
    // station, line: --page [ADDR:]PORT, the live page (pagePort -1: none; 0: a free port)
    std::string pageAddress;
    int pagePort = -1;
    // adapter: the port (empty with --all), every port instead (--all), the latency timer to set
    // in ms (0: none, only shown)
    std::string adapterPort;
    bool allAdapters = false;
    long latencyMs = 0;
    long silentAfterS = 600;  // line: a station without a record this long is silent
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;  // a short reason when !ok (a usage error, exit code 2)
};

// args without the program name. Options may stand before or after the command; "--" ends them.
ParseResult ParseArguments(const std::vector<std::string>& args);

std::string UsageText();

// The bash completion's word lists, as bash declarations: the commands and what their operands
// are, the options of every command and those of each command, and what each option's value is.
std::string CompletionLists();

}  // namespace cli
