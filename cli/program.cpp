/*
 * Prints one line on stderr, prefixed with the program's name.
 */
#include "cli/program.h"

#include <cstdio>

namespace cli {

void Complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, text.c_str());
}

}  // namespace cli
