// Port rights on Windows. A COM port has no owner, group or mode bits that a user could act on,
// and Windows cannot tell whether an open would be allowed without opening: a port refused to
// an open is held by another program (the driver answers ERROR_ACCESS_DENIED), which the
// serial layer already names as busy. So a port that exists counts as open to this user.
#include <windows.h>

#include <string>

#include "image/win32/utf16.h"
#include "serial/port_access.h"
#include "serial/port_list.h"

PortNode PortNodeOf(const std::string& name) {
    PortNode node;
    node.path = PortDevicePath(name);
    return node;  // known stays false: there are no rights to show
}

std::string CurrentUserName() {
    wchar_t name[257] = {};
    DWORD size = sizeof name / sizeof name[0];
    return GetUserNameW(name, &size) ? WideToUtf8(name) : std::string();
}

serial_platform::OpenError PortAccess(const std::string& name) {
    return PortNameFromArgument(name).empty() ? serial_platform::OpenError::NotFound
                                              : serial_platform::OpenError::None;
}
