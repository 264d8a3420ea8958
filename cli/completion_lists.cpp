// Prints the bash completion's word lists from the command line's own table, for the build to
// put into the completion file.
#include <cstdio>

#include "cli/options.h"

int main() {
    return std::fputs(cli::CompletionLists().c_str(), stdout) >= 0 ? 0 : 1;
}
