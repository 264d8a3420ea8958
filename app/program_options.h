// The dialog program's command line, the same on every system: --port NAME (repeatable)
// replaces the system's port list; --help and --version print and end.
#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

struct ProgramOptions {
    bool exitNow = false;  // --help, --version or an error: exitCode says how
    int exitCode = 0;
    // What --help, --version or an error has to say; for stderr when exitCode is not 0.
    std::string output;
    std::vector<std::string> ports;  // port names from --port; empty: the system's list
};

// The arguments in UTF-8, the program's name first.
ProgramOptions ParseProgramOptions(const std::vector<std::string>& arguments);

// A port list that always gives the named ports, in this order.
PortLister FixedPortLister(std::vector<std::string> names);
