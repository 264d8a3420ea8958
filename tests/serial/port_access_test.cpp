// The words for ports refused for permission, from the nodes' owners, groups and modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/port_access.h"

namespace {

// Builds a node as if examined (known is true), owned by root; groupMayOpen holds only when the
// mode gives the group both read and write: 0660 & 060 is 060, so true, while 0620 & 060 is 020,
// so false.
PortNode Node(const std::string& path, const std::string& group, unsigned mode) {
    PortNode node;
    node.path = path;
    node.owner = "root";
    node.group = group;
    node.mode = mode;
    node.groupMayOpen = (mode & 060) == 060;
    node.known = true;
    return node;
}

TEST(PortAccessTest, PermissionHintNamesThePortsAndTheWayOut) {
    const PortNode usb0 = Node("/dev/ttyUSB0", "dialout", 0660);
    const PortNode usb1 = Node("/dev/ttyUSB1", "dialout", 0660);
    const PortNode acm0 = Node("/dev/ttyACM0", "uucp", 0660);
    const PortNode pts = Node("/dev/pts/3", "tty", 0620);
    // A default node with only a path is one that could not be examined: the expected words name
    // it without owner, group or mode, among the ports to ask access for.
    PortNode unknown;
    unknown.path = "/dev/ttyS9";
    struct Case {
        const char* what;
        std::vector<PortNode> nodes;
        std::string words;
    };
    // Joinable groups come first, each once and in the order first met ("dialout,uucp"), with "it"
    // or "them" and "group" or "groups" following the counts; ports whose group may not open them,
    // or that are unknown, follow after a semicolon.
    const Case cases[] = {
        {"none", {}, ""},
        {"one port",
         {usb0},
         "permission denied on /dev/ttyUSB0: add your user to the group that owns it "
         "(sudo usermod -aG dialout alice), then log in again"},
        {"two ports, one group",
         {usb0, usb1},
         "permission denied on /dev/ttyUSB0, /dev/ttyUSB1: add your user to the group that owns "
         "them (sudo usermod -aG dialout alice), then log in again"},
        {"two groups",
         {usb0, acm0, usb1},
         "permission denied on /dev/ttyUSB0, /dev/ttyACM0, /dev/ttyUSB1: add your user to the "
         "groups that own them (sudo usermod -aG dialout,uucp alice), then log in again"},
        {"a group that may not open it: joining it would not help",
         {pts},
         "permission denied on /dev/pts/3 (owner root, group tty, mode 0620): ask for read and "
         "write access to it"},
        {"both kinds",
         {pts, usb0, unknown},
         "permission denied on /dev/ttyUSB0: add your user to the group that owns it (sudo "
         "usermod -aG dialout alice), then log in again; permission denied on /dev/pts/3 (owner "
         "root, group tty, mode 0620), /dev/ttyS9: ask for read and write access to them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PermissionHint(c.nodes, "alice"), c.words);
    }
}

// Only PermissionDenied entries produce words; each refused name gets "/dev/" put before it, so
// "pts/99999" is shown as "/dev/pts/99999".
TEST(PortAccessTest, RefusedPortsGiveAHintOnlyForPermission) {
    using serial_platform::OpenError;
    EXPECT_EQ(RefusedPermissionHint({}), "");
    EXPECT_EQ(RefusedPermissionHint({{"pts/99999", OpenError::NotFound},
                                     {"ttyS0", OpenError::Busy},
                                     {"null", OpenError::NotSerial}}),
              "");
    // A node that cannot be examined is still named.
    EXPECT_EQ(RefusedPermissionHint(
                  {{"ttyS0", OpenError::Busy}, {"pts/99999", OpenError::PermissionDenied}}),
              "permission denied on /dev/pts/99999: ask for read and write access to it");
}

// OpenError::None gives empty text, and the name is shown as passed: "/dev/null" keeps its prefix
// and "pts/99999" gets none.
TEST(PortAccessTest, DescribeOpenErrorNamesEachCause) {
    using serial_platform::OpenError;
    EXPECT_EQ(DescribeOpenError("pts/99999", OpenError::None), "");
    EXPECT_EQ(DescribeOpenError("pts/99999", OpenError::NotFound), "port pts/99999 does not exist");
    EXPECT_EQ(DescribeOpenError("/dev/null", OpenError::NotSerial),
              "/dev/null is not a serial port");
    EXPECT_EQ(DescribeOpenError("pts/99999", OpenError::Busy), "port pts/99999 is busy");
    EXPECT_EQ(DescribeOpenError("pts/99999", OpenError::Other),
              "port pts/99999 could not be opened");
}

}  // namespace
