/*
 * Parses the dialog program's arguments in one pass. Help and version end at once with their text.
 * Port values are collected, and any other argument ends with exit code 2 and a message. Port
 * values become names only after the whole line has been read, so a help flag after a bad port
 * still prints help. FixedPortLister wraps the resulting names in a lister that never consults the
 * system.
 */
#include "app/program_options.h"

#include <cstddef>
#include <sstream>
#include <utility>

#include "dbloader_version.h"

namespace {

constexpr std::size_t HELP_WIDTH = 79;
constexpr const char* OPTION_INDENT = "                 ";

// One option's line: its name in a column of its own and its description wrapped at spaces to
// the help's width, continued under the description.
std::string OptionLine(const std::string& name, const std::string& description) {
    // The name is padded to column 17 (two spaces plus 15). For example, "  --version" gets 6 more
    // spaces.
    std::string out = "  " + name + std::string(15 - name.size(), ' ');
    std::size_t column = out.size();
    std::istringstream words(description);
    std::string word;
    bool first = true;
    while (words >> word) {
        // A word moves to a new line when a space plus the word would pass column 79. The first
        // word of a line never moves, so an overlong word still goes out on its own line.
        if (!first && column + 1 + word.size() > HELP_WIDTH) {
            out += "\n";
            out += OPTION_INDENT;
            column = std::string(OPTION_INDENT).size();
            // Resetting first keeps a space from following the indent.
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out + "\n";
}

std::string HelpText() {
    return "Usage: dbloader [options]\n"
           "Writes a DB image into the device on a serial port and reads the version stamp of "
           "the image it holds.\n"
           "\n"
           "Options:\n" +
           OptionLine("-h, --help", "Displays help on commandline options.") +
           OptionLine("--version", "Print the program's version and exit.") +
           OptionLine("--port <NAME>", std::string("Look for the device only on this serial "
                                                   "port (") +
                                           PortArgumentExamples() +
                                           "); repeat for more ports, tried in order.");
}

// Every early return goes through here, so exitNow is set whenever output or an error code is
// given.
ProgramOptions Finish(int exitCode, std::string output) {
    ProgramOptions options;
    options.exitNow = true;
    options.exitCode = exitCode;
    options.output = std::move(output);
    return options;
}

// "--foo" and "-x" as the usage error names them: without their dashes.
std::string OptionName(const std::string& argument) {
    // "--port=x" gives "port" and "-x" gives "x". An argument of dashes only, such as "--", is
    // named whole.
    const std::size_t dashes = argument.find_first_not_of('-');
    const std::string name = dashes == std::string::npos ? argument : argument.substr(dashes);
    return name.substr(0, name.find('='));
}

}  // namespace

ProgramOptions ParseProgramOptions(const std::vector<std::string>& arguments) {
    std::vector<std::string> portArguments;
    // Index 0 is the program's name and is skipped.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The first help or version argument wins, and anything after it is never read.
        if (argument == "-h" || argument == "--help" || argument == "-?" || argument == "/?" ||
            argument == "--help-all") {
            return Finish(0, HelpText());
        }
        if (argument == "--version") {
            return Finish(0, std::string("dbloader ") + DBLOADER_VERSION_TEXT + "\n");
        }
        if (argument == "--port") {
            if (i + 1 == arguments.size()) {
                return Finish(2, "Missing value after '--port'.\n" + HelpText());
            }
            // The next argument is taken as the value whatever it is, so "--port --help" names a
            // port "--help".
            portArguments.push_back(arguments[++i]);
        } else if (argument.rfind("--port=", 0) == 0) {
            portArguments.push_back(argument.substr(7));
        } else if (argument.size() > 1 && argument[0] == '-') {
            return Finish(2, "Unknown option '" + OptionName(argument) + "'.\n" + HelpText());
        } else {
            return Finish(2, "unexpected argument: " + argument + "\n");
        }
    }
    ProgramOptions options;
    for (const std::string& value : portArguments) {
        // The first value that maps to no name ends the program with code 2. Accepted names keep
        // their command-line order.
        const std::string name = PortNameFromArgument(value);
        if (name.empty()) {
            return Finish(2, "no such serial port: " + value + "\n");
        }
        options.ports.push_back(name);
    }
    return options;
}

PortLister FixedPortLister(std::vector<std::string> names) {
    // The names are moved into the closure, and every call builds a fresh list with an empty
    // second field.
    return [names = std::move(names)] {
        std::vector<PortInfo> ports;
        for (const std::string& name : names) {
            ports.push_back({name, ""});
        }
        return ports;
    };
}
