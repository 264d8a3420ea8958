/*
 * Turns the program's argument words into an Options value, and builds the usage text and the bash
 * completion lists from the same two constant tables: COMMANDS, one row per command, and OPTIONS,
 * one row per option with its setter and error message. ParseArguments first walks every word.
 * Match resolves each dash word to a table row, whose take function stores the value, and every
 * other word is kept as positional. Once the command is known from the first positional word, it
 * checks the operand count, which command each given option belongs to, and the rules that join
 * several options. Adding or changing a table row changes parsing, usage and completion together.
 */
#include "cli/options.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "cli/program.h"
#include "records/database.h"
#include "records/utc.h"
#include "station/slots.h"

namespace cli {

namespace {

// What a command's operand or an option's value is, for the bash completion's offers: PORT a
// serial port, IMAGE a DB image, FILE any file, NUMBER, DATE and TEXT nothing to offer, GROUPING
// the words of --by.
enum class Kind { None, Port, Image, File, Number, Date, Text, Grouping };

// Returns the word the completion script keys on for each kind. Kind::None gives an empty string,
// but both callers skip None before calling.
const char* KindWord(Kind kind) {
    switch (kind) {
        case Kind::Port:
            return "PORT";
        case Kind::Image:
            return "IMAGE";
        case Kind::File:
            return "FILE";
        case Kind::Number:
            return "NUMBER";
        case Kind::Date:
            return "DATE";
        case Kind::Text:
            return "TEXT";
        case Kind::Grouping:
            return "GROUPING";
        case Kind::None:
            break;
    }
    return "";
}

// One row of COMMANDS. The table's order is the order of the usage text and of the completion
// lists. operand is null for a command that takes no positional word, and operandWhat is read only
// in the "needs ..." error.
struct CommandInfo {
    std::string_view name;
    Command command;
    const char* operand;      // in the usage line ("IMAGE"), or none
    const char* operandWhat;  // for "check needs an image file"
    Kind operandKind;
    const char* help;  // the lines under its usage line
};

// Each help text may hold '\n'. UsageText's entry indents the line after each one so that it lines
// up under the first.
constexpr CommandInfo COMMANDS[] = {
    {"ports", Command::Ports, nullptr, nullptr, Kind::None,
     "the ports that discovery would scan, in order, and whether\n"
     "you may open each"},
    {"check", Command::Check, "IMAGE", "an image file", Kind::Image,
     "the file's selection check: prints its stamp as YYYY/MM/DD"},
    {"version", Command::Version, nullptr, nullptr, Kind::None,
     "asks the device for its stamp: YYYY/MM/DD or ----/--/--"},
    {"download", Command::Download, "IMAGE", "an image file", Kind::Image,
     "writes the image into the device; --verify then asks the device\n"
     "for its stamp, which must be the image's"},
    {"station", Command::Station, "IMAGE", "an image file", Kind::Image,
     "writes unit after unit on every USB serial port at once (--port:\n"
     "these ports), verifies each, records each in FILE (JSON Lines)\n"
     "and in TARGET, a database: an SQLite file (made when missing) or\n"
     "a postgresql:// URL (--db repeatable); a unit that already holds\n"
     "the image is left as it is (--force: written all the same); stops\n"
     "after N units or at Ctrl-C; --page serves its live page and\n"
     "GET /status (JSON) on 127.0.0.1:PORT (ADDR:PORT: on that IP\n"
     "address; 0: a free port); --slot NAME=WHERE (repeatable) and\n"
     "--slots FILE (a NAME = WHERE a line) name the fixture's slots,\n"
     "WHERE a port, usb:PLACE or serial:NUMBER as `ports` shows them:\n"
     "one worker a slot, on whichever port its adapter is on"},
    {"report", Command::Report, "SOURCE", "a database or a log", Kind::File,
     "the units recorded in SOURCE (an SQLite file, a postgresql:// URL\n"
     "or a JSON Lines log) whose start falls on a DATE (YYYY-MM-DD, a\n"
     "UTC day) from --since to --until, both included: units written,\n"
     "already current, failed, stopped, and unfinished (started, never\n"
     "ended); yield = written / (written + failed); median and 95th\n"
     "percentile of the written units' durations (nearest rank: the\n"
     "smallest that so many units do not exceed); the leading failure\n"
     "reasons with their steps (a block number counted as N); per\n"
     "image (stamp, file, SHA-256), port (host and port), UTC day,\n"
     "station (host) or slot (host and slot) with --by; --csv: CSV (the table, an empty line,\n"
     "the reasons)"},
    {"import", Command::Import, "LOG", "a log", Kind::File,
     "loads a JSON Lines log into a database; a unit there already is\n"
     "left as it is, one there as started is completed, so importing a\n"
     "log again adds nothing"},
    {"adapter", Command::Adapter, "PORT", "a port", Kind::Port,
     "the port's USB serial adapter: its chip family, USB serial number\n"
     "and place, its latency timer and whether low latency is taken\n"
     "(the port is opened to ask); --latency sets the timer to MS (1 to\n"
     "255): on Linux as root (otherwise it prints the udev rule that\n"
     "sets it), on Windows with an administrator's consent, restarting\n"
     "the device; --all: every port instead of PORT"},
    {"line", Command::Line, "SOURCE", "a database", Kind::File,
     "serves the line's live page on 127.0.0.1:PORT (ADDR:PORT: on\n"
     "that IP address; 0: a free port) until Ctrl-C: a row per station\n"
     "writing into SOURCE (an SQLite file or a postgresql:// URL, only\n"
     "read), a cell per slot or port, with the units of this shift, today or\n"
     "the last hour (UTC; /?span=shift|today|hour), as report counts\n"
     "them; a station without a record for --silent-after (10m; s, m\n"
     "or h) is marked silent; GET /status?span=... gives it as JSON"},
};

// The commands an option belongs to; none: every command.
using Commands = std::initializer_list<Command>;

// One option: its name (and a short one), its value's placeholder (none for a flag), the
// commands that take it, whether one of them needs it, its help where it belongs to every
// command, and how its value is taken (an error message when it is none).
struct OptionInfo {
    std::string_view name;
    std::string_view shortName;
    const char* placeholder;
    Kind valueKind;
    // An empty list makes the option global. TakenBy accepts it for every command, UsageText lists
    // it in its own section, and CompletionLists puts it in _dbloader_cli_options.
    Commands commands;
    // Only changes the brackets in the usage line. The requirement itself is enforced separately
    // in ParseArguments, for --page with line and --db with import.
    Command neededBy;  // the command that needs it: its usage line shows it without brackets
    const char* help;
    // Sets the option; false when the value is none it takes (the error says what it needs).
    bool (*take)(Options& o, const std::string& value);
    // Null for flags. It is returned both when the value is missing or empty and when take returns
    // false.
    const char* valueError;
};

// Accepts only unsigned ASCII digits, with no sign or space. The cap on length bounds what
// std::stol is later given, e.g. at most 3 digits for --latency, so "999" is the largest it sees.
bool Digits(const std::string& s, std::size_t most) {
    return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

// --page [ADDR:]PORT: "8080", "0.0.0.0:8080", "[::1]:8080"; the address is 127.0.0.1 unless
// one is given.
bool ParsePage(const std::string& value, Options* o) {
    std::string address = "127.0.0.1";
    std::string port = value;
    // The last colon is used, so the colons inside an IPv6 address stay with the address.
    const std::size_t colon = value.rfind(':');
    if (!value.empty() && value[0] == '[') {
        const std::size_t close = value.find(']');
        // The port's colon must follow ']' directly. In "[::1]" the last colon is at 3, not 5, so
        // it is rejected.
        if (close == std::string::npos || close + 1 != colon) {
            return false;
        }
        address = value.substr(1, close - 1);
        port = value.substr(colon + 1);
    } else if (colon != std::string::npos) {
        address = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    // An empty address, as in ":8080", is rejected. Digits allows up to 99999, so the range check
    // cuts it to 65535.
    if (address.empty() || !Digits(port, 5) || std::stol(port) > 65535) {
        return false;
    }
    o->pageAddress = address;
    o->pagePort = static_cast<int>(std::stol(port));
    return true;
}

// --silent-after: "90s", "10m", "2h"; a bare number is minutes. From a second to a week.
bool ParseDuration(const std::string& value, long* seconds) {
    // Examples: "90s" is 90, "10m" is 600, "2h" is 7200, and a bare "15" is 900 because the unit
    // stays 60.
    std::string digits = value;
    long unit = 60;
    if (!value.empty() && std::string_view("smh").find(value.back()) != std::string_view::npos) {
        unit = value.back() == 's' ? 1 : value.back() == 'm' ? 60 : 3600;
        digits.pop_back();
    }
    if (!Digits(digits, 6)) {
        return false;
    }
    const long s = std::stol(digits) * unit;
    // The range is 1 s to 604800 s, a week, so "0m" and "169h" both fail.
    if (s < 1 || s > 7 * 24 * 3600) {
        return false;
    }
    *seconds = s;
    return true;
}

// Checks the text only. The parsed day is discarded, and the caller keeps the text.
bool Day(const std::string& value) {
    records::Day day;
    return records::ParseDay(value, &day);
}

// A setter of a flag, and of an option whose value is kept as it is.
template <bool Options::*M>
bool Flag(Options& o, const std::string&) {
    // The assignment yields true, so a flag never fails.
    return o.*M = true;
}
template <std::string Options::*M>
bool Text(Options& o, const std::string& v) {
    o.*M = v;
    return true;
}
template <std::vector<std::string> Options::*M>
bool Another(Options& o, const std::string& v) {
    (o.*M).push_back(v);
    return true;
}
template <std::string Options::*M>
bool DayText(Options& o, const std::string& v) {
    o.*M = v;
    return Day(v);
}
// Setter for --help and --version. ParseArguments acts on them by name instead.
bool Nothing(Options&, const std::string&) {
    return true;
}

constexpr Command NONE = Command::None;

// clang-format off
const OptionInfo OPTIONS[] = {
    {"--port", "", "NAME", Kind::Port, {}, NONE,
     "scan this port instead of the system's list (repeatable);\n"
     "a name (ttyUSB0), a path (/dev/ttyUSB0) or a link to one",
     Another<&Options::ports>, "--port needs a port name"},
    {"--trace", "", nullptr, Kind::None, {}, NONE,
     "every byte, open, close, purge and progress step on stderr", Flag<&Options::trace>, nullptr},
    {"--verify", "", nullptr, Kind::None, {Command::Download}, NONE, nullptr,
     Flag<&Options::verify>, nullptr},
    {"--count", "", "N", Kind::Number, {Command::Station}, NONE, nullptr,
     [](Options& o, const std::string& v) {
         // A value that is not digits becomes 0 and fails the > 0 test, as does "0" itself. Nine
         // digits at most keeps std::stol in range.
         o.count = Digits(v, 9) ? std::stol(v) : 0;
         return o.count > 0;
     },
     "--count needs a number of units (1 or more)"},
    {"--log", "", "FILE", Kind::File, {Command::Station}, NONE, nullptr,
     Text<&Options::logPath>, "--log needs a file name"},
    {"--db", "", "TARGET", Kind::File, {Command::Station, Command::Import}, Command::Import,
     nullptr, Another<&Options::databases>,
     "--db needs a database: an SQLite file or a postgresql:// URL"},
    {"--force", "", nullptr, Kind::None, {Command::Station}, NONE, nullptr,
     Flag<&Options::force>, nullptr},
    {"--slot", "", "NAME=WHERE", Kind::Text, {Command::Station}, NONE, nullptr,
     [](Options& o, const std::string& v) {
         station::Slot slot;
         std::string error;
         // The raw text is kept for later. The parsed slot is used here only to check it, and a
         // failed check aborts the parse.
         o.slots.push_back(v);
         return station::ParseSlot(v, &slot, &error);
     },
     "--slot needs NAME=WHERE: a name of letters, digits, \".\", \"_\" or \"-\", and a port, "
     "usb:PLACE or serial:NUMBER"},
    {"--slots", "", "FILE", Kind::File, {Command::Station}, NONE, nullptr,
     Text<&Options::slotsFile>, "--slots needs a file name"},
    {"--page", "", "PORT", Kind::Number, {Command::Station, Command::Line}, Command::Line, nullptr,
     [](Options& o, const std::string& v) { return ParsePage(v, &o); },
     "--page needs [ADDRESS:]PORT (8080, 0.0.0.0:8080, [::1]:8080)"},
    {"--silent-after", "", "TIME", Kind::Number, {Command::Line}, NONE, nullptr,
     [](Options& o, const std::string& v) { return ParseDuration(v, &o.silentAfterS); },
     "--silent-after needs a time: N, Ns, Nm or Nh (N minutes, seconds, minutes, hours)"},
    {"--since", "", "DATE", Kind::Date, {Command::Report}, NONE, nullptr,
     DayText<&Options::since>, "--since needs a date, YYYY-MM-DD"},
    {"--until", "", "DATE", Kind::Date, {Command::Report}, NONE, nullptr,
     DayText<&Options::until>, "--until needs a date, YYYY-MM-DD"},
    {"--by", "", "image|port|day|station|slot", Kind::Grouping, {Command::Report}, NONE, nullptr,
     [](Options& o, const std::string& v) {
         // The value is stored before the check. A word not in the list makes the parse fail with
         // valueError.
         o.by = v;
         return v == "image" || v == "port" || v == "day" || v == "station" || v == "slot";
     },
     "--by takes image, port, day or station (or slot, where the stations have slots)"},
    {"--csv", "", nullptr, Kind::None, {Command::Report}, NONE, nullptr, Flag<&Options::csv>,
     nullptr},
    {"--latency", "", "MS", Kind::Number, {Command::Adapter}, NONE, nullptr,
     [](Options& o, const std::string& v) {
         // Up to three digits, so at most 999, and then only 1 to 255 passes. Non-digits become 0
         // and fail.
         o.latencyMs = Digits(v, 3) ? std::stol(v) : 0;
         return o.latencyMs >= 1 && o.latencyMs <= 255;
     },
     "--latency needs a latency timer in ms, 1 to 255"},
    {"--all", "", nullptr, Kind::None, {Command::Adapter}, NONE, nullptr,
     Flag<&Options::allAdapters>, nullptr},
    {"--help", "-h", nullptr, Kind::None, {}, NONE, "this text", Nothing, nullptr},
    {"--version", "", nullptr, Kind::None, {}, NONE, "the program's version", Nothing, nullptr},
};
// clang-format on

bool TakenBy(const OptionInfo& option, Command command) {
    if (option.commands.size() == 0) {
        return true;
    }
    for (Command c : option.commands) {
        if (c == command) {
            return true;
        }
    }
    return false;
}

// Returns an empty view for a command without a row, such as Help or ShowVersion.
std::string_view CommandName(Command command) {
    for (const CommandInfo& c : COMMANDS) {
        if (c.command == command) {
            return c.name;
        }
    }
    return "";
}

// "--db belongs to station and import"
std::string Belongs(const OptionInfo& option) {
    // Example: --db with {Station, Import} gives "" + "station" at i=1 and " and import" at i=2,
    // so "--db belongs to station and import". Three commands read "a, b and c".
    std::string names;
    std::size_t i = 0;
    for (Command c : option.commands) {
        ++i;
        names += std::string(i == 1                        ? ""
                             : i == option.commands.size() ? " and "
                                                           : ", ") +
                 std::string(CommandName(c));
    }
    return std::string(option.name) + " belongs to " + names;
}

// ok stays false, so the result reports a usage error.
ParseResult Error(std::string message) {
    ParseResult r;
    r.error = std::move(message);
    return r;
}

// The option that args[i] is, as OPTION, OPTION=VALUE (with a value) or the short name; and its
// value when it takes one (i moves past it). Null for no option of ours.
const OptionInfo* Match(const std::vector<std::string>& args, std::size_t& i, std::string* value,
                        bool* missing) {
    // Examples: "--log f" matches the first form and moves i onto "f". "--log=f" matches the
    // second form. "--trace=1" matches nothing, because flags have no "=" form.
    const std::string& a = args[i];
    for (const OptionInfo& option : OPTIONS) {
        const bool takesValue = option.placeholder != nullptr;
        if (a == option.name || (!option.shortName.empty() && a == option.shortName)) {
            *missing = takesValue && i + 1 == args.size();
            if (takesValue && !*missing) {
                *value = args[++i];
            }
            return &option;
        }
        // Requiring '=' right after the name keeps "--slots=x" from matching "--slot". The rows
        // are tried in table order, and --slot comes first.
        if (takesValue && a.size() > option.name.size() &&
            a.compare(0, option.name.size(), option.name) == 0 && a[option.name.size()] == '=') {
            *value = a.substr(option.name.size() + 1);
            *missing = false;
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

ParseResult ParseArguments(const std::vector<std::string>& args) {
    ParseResult result;
    Options& o = result.options;
    std::vector<std::string> positional;
    std::vector<const OptionInfo*> given;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every word after "--" is positional, as are words not starting with '-', a lone "-" and
        // empty words.
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool missing = false;
        // Match may advance i past the option's value, so the loop's ++i then skips that value.
        const OptionInfo* option = Match(args, i, &value, &missing);
        if (option == nullptr) {
            return Error("unknown option " + a);
        }
        // Parsing still goes on after --help, so an unknown option or a bad value anywhere on the
        // line is reported instead of the help.
        help = help || option->name == "--help";
        version = version || option->name == "--version";
        // An empty value is rejected for every value-taking option, e.g. "--log=" or "--page ''".
        if (option->placeholder != nullptr && (missing || value.empty())) {
            return Error(option->valueError);
        }
        if (!option->take(o, value)) {
            return Error(option->valueError);
        }
        // Membership can only be checked once the command is known, and options may come before
        // it. So the matched rows are kept and checked at the end.
        given.push_back(option);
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
    // adapter --all names no port.
    const bool operand =
        info->operand != nullptr && !(info->command == Command::Adapter && o.allAdapters);
    const std::size_t wanted = operand ? 2 : 1;
    if (positional.size() < wanted) {
        // wanted is 2 only when operand is true, and the table gives operandWhat with every
        // operand, so the text is never null here.
        return Error(positional[0] + " needs " + info->operandWhat);
    }
    if (positional.size() > wanted) {
        return Error("unexpected argument " + positional[wanted]);
    }
    for (const OptionInfo* option : given) {
        // The first given option the command does not take produces the error. Later ones are not
        // reported.
        if (!TakenBy(*option, info->command)) {
            return Error(Belongs(*option));
        }
    }
    // pagePort keeps its default of -1 unless --page succeeded.
    if (info->command == Command::Line && o.pagePort < 0) {
        return Error("line needs --page [ADDRESS:]PORT, where its page is served");
    }
    // A plain path passes as an SQLite file. A word holding "://" must be one
    // records::IsDatabaseUrl accepts.
    if (info->command == Command::Line && !records::IsDatabaseUrl(positional[1]) &&
        positional[1].find("://") != std::string::npos) {
        return Error("line reads an SQLite file or a postgresql:// URL");
    }
    // Station takes any number of --db, but import needs exactly one.
    if (info->command == Command::Import && o.databases.size() != 1) {
        return Error("import needs one --db, the database to load the log into");
    }
    // --port is global, but the slot options belong only to station. So this only fires for
    // station, after the membership check.
    if ((!o.slots.empty() || !o.slotsFile.empty()) && !o.ports.empty()) {
        return Error("--slot and --slots do not go with --port: a slot can name its port");
    }
    // The texts are compared, not parsed days. With zero-padded YYYY-MM-DD, text order is date
    // order.
    if (!o.since.empty() && !o.until.empty() && o.since > o.until) {
        return Error("--since " + o.since + " is after --until " + o.until);
    }
    o.command = info->command;
    if (info->command == Command::Adapter) {
        o.adapterPort = operand ? positional[1] : "";
    } else if (info->operand != nullptr) {
        // Report, import and line read their operand as a source of records. Check, download and
        // station take it as an image.
        const bool records = info->command == Command::Report || info->command == Command::Import ||
                             info->command == Command::Line;
        (records ? o.source : o.image) = positional[1];
    }
    result.ok = true;
    return result;
}

// Appends word to a list of words, a space between them (appended piece by piece: GCC 12 warns
// falsely of overlapping copies in a string made by prepending to a temporary).
void AddWord(std::string& list, std::string_view word) {
    if (!list.empty()) {
        list += ' ';
    }
    list += word;
}

// Adds [KEY]=VALUE to a bash array's list.
void AddEntry(std::string& list, std::string_view key, std::string_view value) {
    std::string entry = "[";
    entry += key;
    entry += "]=";
    entry += value;
    AddWord(list, entry);
}

// Output lines look like _dbloader_cli_commands=(ports check ...) and declare -gA
// _dbloader_cli_operands=([check]=IMAGE ...). Commands without options of their own, such as
// ports, get no entry in the per-command array.
std::string CompletionLists() {
    std::string commands;
    std::string operands;
    std::string own;
    for (const CommandInfo& c : COMMANDS) {
        AddWord(commands, c.name);
        if (c.operandKind != Kind::None) {
            AddEntry(operands, c.name, KindWord(c.operandKind));
        }
        std::string names;
        for (const OptionInfo& option : OPTIONS) {
            // Only options tied to commands are listed here. Global ones go once into
            // _dbloader_cli_options.
            if (option.commands.size() != 0 && TakenBy(option, c.command)) {
                AddWord(names, option.name);
            }
        }
        if (!names.empty()) {
            // The quotes keep the space-separated names as one bash value, e.g. [line]="--page
            // --silent-after".
            AddEntry(own, c.name, "\"" + names + "\"");
        }
    }
    std::string everywhere;
    std::string values;
    for (const OptionInfo& option : OPTIONS) {
        if (option.commands.size() == 0) {
            // The short name goes before the long one, so "-h --help".
            for (std::string_view name : {option.shortName, option.name}) {
                if (!name.empty()) {
                    AddWord(everywhere, name);
                }
            }
        }
        if (option.valueKind != Kind::None) {
            AddEntry(values, option.name, KindWord(option.valueKind));
        }
    }
    std::string text;
    // Commands and global options become plain indexed arrays. The other three use declare -gA,
    // which makes them global associative arrays when the text is evaluated inside a function.
    for (const auto& [name, list] : {std::pair{"_dbloader_cli_commands", &commands},
                                     {"declare -gA _dbloader_cli_operands", &operands},
                                     {"_dbloader_cli_options", &everywhere},
                                     {"declare -gA _dbloader_cli_command_options", &own},
                                     {"declare -gA _dbloader_cli_values", &values}}) {
        text += name;
        text += "=(";
        text += *list;
        text += ")\n";
    }
    return text;
}

std::string UsageText() {
    // An entry: its synopsis, then its help from the 20th column (under it when it is longer).
    auto entry = [](const std::string& synopsis, const char* help) {
        constexpr std::size_t COLUMN = 17;
        std::string text = "  " + synopsis;
        // Two spaces plus 17 put the help at index 19. Example: "ports" (5 chars) gets 12 spaces.
        // A synopsis of 16 or more chars moves the help to the next line, indented 19.
        text += synopsis.size() < COLUMN - 1 ? std::string(COLUMN - synopsis.size(), ' ')
                                             : "\n" + std::string(COLUMN + 2, ' ');
        for (const char* c = help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') {
                text += std::string(COLUMN + 2, ' ');
            }
        }
        return text + "\n";
    };
    // The header names only --port and --trace as global options before COMMAND. The full list
    // follows the commands.
    std::string text =
        std::string("usage: ") + PROGRAM_NAME + " [--port NAME]... [--trace] COMMAND\n";
    for (const CommandInfo& c : COMMANDS) {
        std::string synopsis(c.name);
        if (c.operand != nullptr) {
            synopsis += std::string(" ") + c.operand;
        }
        for (const OptionInfo& option : OPTIONS) {
            if (option.commands.size() == 0 || !TakenBy(option, c.command)) {
                continue;
            }
            std::string form(option.name);
            if (option.placeholder != nullptr) {
                form += std::string(" ") + option.placeholder;
            }
            // Example: line gives "line SOURCE --page PORT [--silent-after TIME]", since --page
            // has neededBy Line.
            synopsis += option.neededBy == c.command ? " " + form : " [" + form + "]";
        }
        text += entry(synopsis, c.help);
    }
    for (const OptionInfo& option : OPTIONS) {
        if (option.commands.size() != 0) {
            continue;
        }
        // Example: "-h, --help".
        std::string synopsis = option.shortName.empty() ? "" : std::string(option.shortName) + ", ";
        synopsis += std::string(option.name);
        if (option.placeholder != nullptr) {
            synopsis += std::string(" ") + option.placeholder;
        }
        text += entry(synopsis, option.help);
    }
    // The codes come from cli/program.h, so the text follows any change to their values.
    return text + "exit codes: " + std::to_string(EXIT_OK) + " success, " +
           std::to_string(EXIT_JOB_FAILED) + " the job failed, " + std::to_string(EXIT_USAGE) +
           " usage error\n";
}

}  // namespace cli
