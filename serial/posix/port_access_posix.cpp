// Port rights on POSIX: the device node's owner, group and mode, and this user's access to it.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "serial/port_access.h"
#include "serial/port_list.h"

PortNode PortNodeOf(const std::string& name) {
    PortNode node;
    node.path = PortDevicePath(name);
    struct stat st {};
    if (stat(node.path.c_str(), &st) != 0) {
        return node;
    }
    node.known = true;
    node.mode = static_cast<unsigned>(st.st_mode & 07777);
    node.groupMayOpen = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    const passwd* owner = getpwuid(st.st_uid);
    node.owner = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
    const group* grp = getgrgid(st.st_gid);
    node.group = grp != nullptr ? grp->gr_name : std::to_string(st.st_gid);
    return node;
}

// The real user: the one who would log in again after joining a group.
std::string CurrentUserName() {
    const uid_t uid = getuid();
    const passwd* user = getpwuid(uid);
    return user != nullptr ? user->pw_name : std::to_string(uid);
}

serial_platform::OpenError PortAccess(const std::string& name) {
    using serial_platform::OpenError;
    const std::string path = PortDevicePath(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return OpenError::NotFound;
    }
    if (!S_ISCHR(st.st_mode)) {
        return OpenError::NotSerial;
    }
    // The effective user and its groups, ACLs included (a desktop session's "uaccess" grants).
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM)) {
        return OpenError::PermissionDenied;
    }
    return OpenError::None;
}
