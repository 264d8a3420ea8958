#include "cli/options.h"

#include <cstddef>
#include <string_view>

#include "records/utc.h"

namespace cli {

namespace {

constexpr std::string_view PORT_OPTION = "--port";

struct CommandInfo {
    std::string_view name;
    Command command;
    const char* operand;  // what its one operand is, or none
};

constexpr CommandInfo COMMANDS[] = {
    {"ports", Command::Ports, nullptr},
    {"check", Command::Check, "an image file"},
    {"version", Command::Version, nullptr},
    {"download", Command::Download, "an image file"},
    {"station", Command::Station, "an image file"},
    {"report", Command::Report, "a database or a log"},
    {"import", Command::Import, "a log"},
};

// The value of OPTION VALUE or OPTION=VALUE at args[i] (i moves past it); empty when missing.
std::string ValueOf(const std::vector<std::string>& args, std::size_t& i, std::string_view name) {
    const std::string& a = args[i];
    if (a == name) {
        return i + 1 < args.size() ? args[++i] : "";
    }
    return a.substr(name.size() + 1);
}

bool IsOption(const std::string& a, std::string_view name) {
    return a == name || (a.size() > name.size() && a.compare(0, name.size(), name) == 0 &&
                         a[name.size()] == '=');
}

ParseResult Error(std::string message) {
    ParseResult r;
    r.error = std::move(message);
    return r;
}

// --page [ADDR:]PORT: "8080", "0.0.0.0:8080", "[::1]:8080"; the address is 127.0.0.1 unless
// one is given.
bool ParsePage(const std::string& value, Options* o) {
    std::string address = "127.0.0.1";
    std::string port = value;
    const std::size_t colon = value.rfind(':');
    if (!value.empty() && value[0] == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string::npos || close + 1 != colon) {
            return false;
        }
        address = value.substr(1, close - 1);
        port = value.substr(colon + 1);
    } else if (colon != std::string::npos) {
        address = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    if (address.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) > 65535) {
        return false;
    }
    o->pageAddress = address;
    o->pagePort = static_cast<int>(std::stol(port));
    return true;
}

}  // namespace

ParseResult ParseArguments(const std::vector<std::string>& args) {
    ParseResult result;
    Options& o = result.options;
    std::vector<std::string> positional;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--count" || a.rfind("--count=", 0) == 0) {
            const std::string n =
                a == "--count" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(8);
            if (n.empty() || n.size() > 9 ||
                n.find_first_not_of("0123456789") != std::string::npos || std::stol(n) == 0) {
                return Error("--count needs a number of units (1 or more)");
            }
            o.count = std::stol(n);
        } else if (a == "--log" || a.rfind("--log=", 0) == 0) {
            o.logPath = a == "--log" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(6);
            if (o.logPath.empty()) {
                return Error("--log needs a file name");
            }
        } else if (IsOption(a, "--db")) {
            o.databases.push_back(ValueOf(args, i, "--db"));
            if (o.databases.back().empty()) {
                return Error("--db needs a database: an SQLite file or a postgresql:// URL");
            }
        } else if (IsOption(a, "--since") || IsOption(a, "--until")) {
            const bool since = IsOption(a, "--since");
            std::string& day = since ? o.since : o.until;
            day = ValueOf(args, i, since ? "--since" : "--until");
            records::Day parsed;
            if (!records::ParseDay(day, &parsed)) {
                return Error(std::string(since ? "--since" : "--until") +
                             " needs a date, YYYY-MM-DD");
            }
        } else if (IsOption(a, "--by")) {
            o.by = ValueOf(args, i, "--by");
            if (o.by != "image" && o.by != "port" && o.by != "day" && o.by != "station") {
                return Error("--by takes image, port, day or station");
            }
        } else if (a == "--csv") {
            o.csv = true;
        } else if (IsOption(a, "--page")) {
            if (!ParsePage(ValueOf(args, i, "--page"), &o)) {
                return Error("--page needs [ADDRESS:]PORT (8080, 0.0.0.0:8080, [::1]:8080)");
            }
        } else if (a == PORT_OPTION) {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                return Error("--port needs a port name");
            }
            o.ports.push_back(args[++i]);
        } else if (a.rfind(std::string(PORT_OPTION) + "=", 0) == 0) {
            std::string name = a.substr(PORT_OPTION.size() + 1);
            if (name.empty()) {
                return Error("--port needs a port name");
            }
            o.ports.push_back(std::move(name));
        } else {
            return Error("unknown option " + a);
        }
    }
    // Help and version win over everything else on the line, as users expect.
    if (help || version) {
        o.command = help ? Command::Help : Command::ShowVersion;
        result.ok = true;
        return result;
    }
    if (positional.empty()) {
        return Error("no command given");
    }
    const CommandInfo* info = nullptr;
    for (const CommandInfo& c : COMMANDS) {
        if (positional[0] == c.name) {
            info = &c;
        }
    }
    if (info == nullptr) {
        return Error("unknown command " + positional[0]);
    }
    const std::size_t wanted = info->operand != nullptr ? 2 : 1;
    if (positional.size() < wanted) {
        return Error(positional[0] + " needs " + info->operand);
    }
    if (positional.size() > wanted) {
        return Error("unexpected argument " + positional[wanted]);
    }
    if (o.verify && info->command != Command::Download) {
        return Error("--verify belongs to download");
    }
    if ((o.count > 0 || !o.logPath.empty() || o.force) && info->command != Command::Station) {
        return Error(std::string(o.count > 0 ? "--count"
                                 : o.force   ? "--force"
                                             : "--log") +
                     " belongs to station");
    }
    const bool records = info->command == Command::Report || info->command == Command::Import;
    if (!o.databases.empty() && info->command != Command::Station &&
        info->command != Command::Import) {
        return Error("--db belongs to station and import");
    }
    if (info->command == Command::Import && o.databases.size() != 1) {
        return Error("import needs one --db, the database to load the log into");
    }
    if ((!o.since.empty() || !o.until.empty() || !o.by.empty() || o.csv) &&
        info->command != Command::Report) {
        return Error(std::string(!o.since.empty()   ? "--since"
                                 : !o.until.empty() ? "--until"
                                 : !o.by.empty()    ? "--by"
                                                    : "--csv") +
                     " belongs to report");
    }
    if (!o.since.empty() && !o.until.empty() && o.since > o.until) {
        return Error("--since " + o.since + " is after --until " + o.until);
    }
    if (o.pagePort >= 0 && info->command != Command::Station) {
        return Error("--page belongs to station");
    }
    o.command = info->command;
    if (info->operand != nullptr) {
        (records ? o.source : o.image) = positional[1];
    }
    result.ok = true;
    return result;
}

std::string UsageText() {
    return "usage: dbloader-cli [--port NAME]... [--trace] COMMAND\n"
           "  ports            the ports that discovery would scan, in order, and whether\n"
           "                   you may open each\n"
           "  check IMAGE      the file's selection check: prints its stamp as YYYY/MM/DD\n"
           "  version          asks the device for its stamp: YYYY/MM/DD or ----/--/--\n"
           "  download IMAGE [--verify]\n"
           "                   writes the image into the device; --verify then asks the device\n"
           "                   for its stamp, which must be the image's\n"
           "  station IMAGE [--count N] [--log FILE] [--db TARGET] [--force] [--page PORT]\n"
           "                   writes unit after unit on every USB serial port at once (--port:\n"
           "                   these ports), verifies each, records each in FILE (JSON Lines)\n"
           "                   and in TARGET, a database: an SQLite file (made when missing) or\n"
           "                   a postgresql:// URL (--db repeatable); a unit that already holds\n"
           "                   the image is left as it is (--force: written all the same); stops\n"
           "                   after N units or at Ctrl-C; --page serves its live page and\n"
           "                   GET /status (JSON) on 127.0.0.1:PORT (ADDR:PORT: on that IP\n"
           "                   address; 0: a free port)\n"
           "  report SOURCE [--since DATE] [--until DATE] [--by image|port|day|station] [--csv]\n"
           "                   the units recorded in SOURCE (an SQLite file, a postgresql:// URL\n"
           "                   or a JSON Lines log) whose start falls on a DATE (YYYY-MM-DD, a\n"
           "                   UTC day) from --since to --until, both included: units written,\n"
           "                   already current, failed, stopped, and unfinished (started, never\n"
           "                   ended); yield = written / (written + failed); median and 95th\n"
           "                   percentile of the written units' durations (nearest rank: the\n"
           "                   smallest that so many units do not exceed); the leading failure\n"
           "                   reasons with their steps (a block number counted as N); per\n"
           "                   image (stamp, file, SHA-256), port (host and port), UTC day or\n"
           "                   station (host) with --by; --csv: CSV (the table, an empty line,\n"
           "                   the reasons)\n"
           "  import LOG --db TARGET\n"
           "                   loads a JSON Lines log into a database; a unit there already is\n"
           "                   left as it is, one there as started is completed, so importing a\n"
           "                   log again adds nothing\n"
           "  --port NAME      scan this port instead of the system's list (repeatable);\n"
           "                   a name (ttyUSB0), a path (/dev/ttyUSB0) or a link to one\n"
           "  --trace          every byte, open, close, purge and progress step on stderr\n"
           "  -h, --help       this text\n"
           "  --version        the program's version\n"
           "exit codes: 0 success, 1 the job failed, 2 usage error\n";
}

}  // namespace cli
