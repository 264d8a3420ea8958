#include "cli/options.h"

#include <cstddef>
#include <string_view>

namespace cli {

namespace {

constexpr std::string_view PORT_OPTION = "--port";

struct CommandInfo {
    std::string_view name;
    Command command;
    bool takesImage;
};

constexpr CommandInfo COMMANDS[] = {
    {"ports", Command::Ports, false},     {"check", Command::Check, true},
    {"version", Command::Version, false}, {"download", Command::Download, true},
    {"station", Command::Station, true},
};

ParseResult Error(std::string message) {
    ParseResult r;
    r.error = std::move(message);
    return r;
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
    const std::size_t wanted = info->takesImage ? 2 : 1;
    if (positional.size() < wanted) {
        return Error(positional[0] + " needs an image file");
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
    o.command = info->command;
    if (info->takesImage) {
        o.image = positional[1];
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
           "  station IMAGE [--count N] [--log FILE] [--force]\n"
           "                   writes unit after unit on every USB serial port at once (--port:\n"
           "                   these ports), verifies each, records each in FILE (JSON Lines);\n"
           "                   a unit that already holds the image is left as it is (--force:\n"
           "                   written all the same); stops after N units or at Ctrl-C\n"
           "  --port NAME      scan this port instead of the system's list (repeatable);\n"
           "                   a name (ttyUSB0), a path (/dev/ttyUSB0) or a link to one\n"
           "  --trace          every byte, open, close, purge and progress step on stderr\n"
           "  -h, --help       this text\n"
           "  --version        the program's version\n"
           "exit codes: 0 success, 1 the job failed, 2 usage error\n";
}

}  // namespace cli
