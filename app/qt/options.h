// The program's command line: --port NAME (repeatable) replaces the system's port list.
#pragma once

#include <QStringList>
#include <string>
#include <vector>

#include "serial/port_list.h"

struct ProgramOptions {
    bool exitNow = false;  // --help, --version or an error: exitCode says how
    int exitCode = 0;
    std::vector<std::string> ports;  // port names from --port; empty: the system's list
};

// Parses the arguments (the program's name first). Prints --help, --version and errors itself.
ProgramOptions ParseProgramOptions(const QStringList& arguments);

// A port list that always gives the named ports, in this order.
PortLister FixedPortLister(std::vector<std::string> names);
