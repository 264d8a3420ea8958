// Windows only (win32/elevation.cpp): administrator rights for one change, asked of the user
// through the consent prompt.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Whether this process runs with administrator rights. Tests say no in
// DBLOADER_TEST_ELEVATION ("open" or "refuse"), since Wine's user is an administrator.
bool RunsAsAdministrator();

struct ElevatedRun {
    bool refused = false;  // the user said no to the prompt: nothing was started
    bool ended = false;    // it started and ended, with exitCode
    int exitCode = -1;
    std::string error;  // why it did not start or end, when it did not (and was not refused)
};

// Starts this program again with arguments, with administrator rights (the "runas" verb: the
// consent prompt), and waits for it to end. DBLOADER_TEST_ELEVATION stands in for the prompt in
// tests: "open" starts the program without asking, "refuse" answers as a user saying no.
ElevatedRun RunThisProgramElevated(const std::vector<std::string>& arguments);

}  // namespace cli
