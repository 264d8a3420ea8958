/*
 * Turns dbloader.exe's UTF-8 arguments into ProgramOptions. Help, version or any error ends the
 * parse at once through Finish, with text to report and an exit code. Port values are only
 * collected during the scan and resolved after it, so a help or a bad option later on the line
 * wins over an unknown port.
 */
#include "app/win32/options.h"

#include "app/resource.h"
#include "serial/port_list.h"

namespace {

constexpr const char* HELP_TEXT =
    "Usage: dbloader [options]\n"
    "Writes a DB image into the device on a serial port and reads the version stamp of the "
    "image it holds.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Displays help on commandline options.\n"
    "  --version      Print the program's version and exit.\n"
    "  --port <NAME>  Look for the device only on this serial port (a name such as COM5, or a\n"
    "                 path such as \\\\.\\COM12); repeat for more ports, tried in order.\n";

// Exit code 0 for help and version, 2 for usage errors.
ParsedCommandLine Finish(int exitCode, std::string output) {
    ParsedCommandLine parsed;
    parsed.options.exitNow = true;
    parsed.options.exitCode = exitCode;
    parsed.output = std::move(output);
    return parsed;
}

}  // namespace

ParsedCommandLine ParseWindowsCommandLine(const std::vector<std::string>& arguments) {
    ParsedCommandLine parsed;
    std::vector<std::string> portArguments;
    // Index 0 is the program's name.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help" || argument == "/?") {
            return Finish(0, HELP_TEXT);
        }
        if (argument == "--version") {
            return Finish(0, std::string("dbloader ") + DBLOADER_VERSION + "\n");
        }
        if (argument == "--port") {
            // A trailing --port has no value to take.
            if (i + 1 == arguments.size()) {
                return Finish(2, "Missing value after '--port'.\n" + std::string(HELP_TEXT));
            }
            portArguments.push_back(arguments[++i]);
        } else if (argument.rfind("--port=", 0) == 0) {
            // "--port=COM5" yields "COM5"; the 7 is the length of "--port=".
            portArguments.push_back(argument.substr(7));
        } else if (!argument.empty() && argument[0] == '-') {
            return Finish(2, "Unknown option '" + argument + "'.\n" + std::string(HELP_TEXT));
        } else {
            // Anything not starting with '-' is refused, an empty argument included.
            return Finish(2, "unexpected argument: " + argument + "\n");
        }
    }
    for (const std::string& value : portArguments) {
        const std::string name = PortNameFromArgument(value);
        // An empty name means the value matched no port; ports keep the order given.
        if (name.empty()) {
            return Finish(2, "no such serial port: " + value + "\n");
        }
        parsed.options.ports.push_back(name);
    }
    return parsed;
}
