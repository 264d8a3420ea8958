// The program's name before its messages, and its exit codes.
#pragma once

#include <string>

namespace cli {

inline constexpr const char* PROGRAM_NAME = "dbloader-cli";

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_JOB_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// One line on stderr: "dbloader-cli: text".
void Complain(const std::string& text);

}  // namespace cli
