// Running a piece of a test as a user whom file permissions bind. Root (as CI runs the tests)
// bypasses them, so there the piece runs in a child process that has dropped to "nobody".
#pragma once

#include <functional>
#include <string>

// The user fn runs as: "nobody" when this process is root, this process's user otherwise.
std::string UnprivilegedUserName();

// Runs fn as UnprivilegedUserName(): in a child process without privileges when this process is
// root (fn's gtest assertions do not reach the parent there: fn reports through its result and
// stderr), in this process otherwise. True when fn returned true.
bool RunUnprivileged(const std::function<bool()>& fn);

// Makes the device node at path refused to UnprivilegedUserName(): owned by root and the group
// `group` with mode 0660 when this process is root (so joining that group would help), mode 0000
// otherwise. False when that cannot be done.
bool RefuseNode(const std::string& path, const std::string& group);
