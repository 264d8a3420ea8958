// The system's own texts, each written once: the messages the user reads and the placeholder of
// a stamp field. Shown exactly as they stand here, by the dialog and by the command line.
#pragma once

inline constexpr const char* STAMP_PLACEHOLDER = "----/--/--";

inline constexpr const char* MSG_FILE_OPEN_FAILED = "File Open Failed";
inline constexpr const char* MSG_NOT_CORRECT_FILE = "It is not correct file.";
inline constexpr const char* MSG_SUCCESS_DOWNLOAD = "Success Download!";
inline constexpr const char* MSG_FAIL_DOWNLOAD = "Fail Download!";
