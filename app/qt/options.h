// The program's command line: --port NAME (repeatable) replaces the system's port list.
#pragma once

#include <QStringList>

#include "app/program_options.h"

// Parses the arguments (the program's name first). Prints --help, --version and errors itself.
ProgramOptions ParseProgramOptions(const QStringList& arguments);
