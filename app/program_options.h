// The dialog program's command line, as both window layers parse it: --port NAME (repeatable)
// replaces the system's port list; --help and --version print and end.
#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

struct ProgramOptions {
    bool exitNow = false;  // --help, --version or an error: exitCode says how
    int exitCode = 0;
    std::vector<std::string> ports;  // port names from --port; empty: the system's list
};

// A port list that always gives the named ports, in this order.
PortLister FixedPortLister(std::vector<std::string> names);
