// Whether this user may open a port, and the words that tell a person why a port did not open:
// the cause the serial layer kept, never a guess made afterwards.
#pragma once

#include <string>
#include <vector>

#include "serial/platform.h"
#include "serial/serial_port.h"

// A port's device node as far as its rights go.
struct PortNode {
    std::string path;           // "/dev/ttyUSB0"
    std::string owner;          // the owning user's name (its number when it has none)
    std::string group;          // the owning group's name (its number when it has none)
    unsigned mode = 0;          // the permission bits, 0660 for a usual serial port
    bool groupMayOpen = false;  // the group may read and write it: joining the group helps
    bool known = false;         // false when the node could not be examined
};

// --- the platform's part ---

// The node behind a port name ("ttyUSB0", "pts/3" or a path).
PortNode PortNodeOf(const std::string& name);
// The name of the user running this program (its number when it has none).
std::string CurrentUserName();
// Whether this user's rights allow reading and writing the port, judged without opening it (an
// open can reset a board on some adapters): None, NotFound, NotSerial or PermissionDenied.
serial_platform::OpenError PortAccess(const std::string& name);

// --- the words, the same on every platform ---

// "owner root, group tty, mode 0620"
std::string NodeRights(const PortNode& node);

// What the user can do about ports refused for permission: "permission denied on /dev/ttyUSB0:
// add your user to the group that owns it (sudo usermod -aG dialout alice), then log in
// again". A node whose group may not open it gets its rights named instead, since joining that
// group would not help. Empty for no nodes.
std::string PermissionHint(const std::vector<PortNode>& nodes, const std::string& user);

// One port's failed open, for a reason line: "port pts/3 is busy (held by minicom (pid 7))",
// the permission hint, "port ttyUSB1 does not exist", "/dev/null is not a serial port".
std::string DescribeOpenError(const std::string& name, serial_platform::OpenError error);

// After a discovery that found no device: the permission hint for the ports it was refused for
// permission; empty when there were none.
std::string RefusedPermissionHint(const std::vector<RefusedPort>& refused);
