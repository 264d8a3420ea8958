// dbloader.exe's command line, the same as on Linux: --port NAME (repeatable; COM5, \\.\COM12),
// --help, --version.
#pragma once

#include <string>
#include <vector>

#include "app/program_options.h"

struct ParsedCommandLine {
    ProgramOptions options;
    std::string output;  // what --help, --version or an error has to say; empty otherwise
};

// The arguments in UTF-8, the program's name first.
ParsedCommandLine ParseWindowsCommandLine(const std::vector<std::string>& arguments);
