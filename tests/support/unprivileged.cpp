/*
 * Runs test code as a user whom file permissions bind. As root, RunUnprivileged forks a child that
 * drops groups, group and user to "nobody" before calling fn, and reads fn's result from its exit
 * status; otherwise fn runs in place.
 */
#include "tests/support/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool IsRoot() {
    return geteuid() == 0;
}

}  // namespace

std::string UnprivilegedUserName() {
    if (IsRoot()) {
        return "nobody";
    }
    const passwd* user = getpwuid(getuid());
    return user != nullptr ? user->pw_name : std::to_string(getuid());
}

bool RunUnprivileged(const std::function<bool()>& fn) {
    if (!IsRoot()) {
        return fn();
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        std::fprintf(stderr, "no user nobody\n");
        return false;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Flush before fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Groups and gid go first: once uid is dropped they can no longer change.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            std::fprintf(stderr, "cannot drop to nobody\n");
            _exit(2);
        }
        const bool ok = fn();
        std::fflush(nullptr);
        // Exit 0 when fn passed, 1 when it failed; 2 above means the drop failed.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RefuseNode(const std::string& path, const std::string& group) {
    if (!IsRoot()) {
        return chmod(path.c_str(), 0) == 0;
    }
    const struct group* g = getgrnam(group.c_str());
    return g != nullptr && chown(path.c_str(), 0, g->gr_gid) == 0 && chmod(path.c_str(), 0660) == 0;
}
