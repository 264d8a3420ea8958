/*
 * Turns the cause the serial layer kept for a failed open into words for a person.
 * DescribeOpenError chooses a sentence for one port by its OpenError and hands permission failures
 * to PermissionHint, as RefusedPermissionHint does for every port a discovery was refused for
 * permission. PermissionHint sorts the nodes into those whose group may open them, where joining
 * that group helps, and the rest, whose rights NodeRights spells out through JoinPaths.
 */
#include "serial/port_access.h"

#include <cstdio>

namespace {

// Comma-separated paths; with withRights, each examined node also gets its owner, group and mode
// in parentheses.
std::string JoinPaths(const std::vector<const PortNode*>& nodes, bool withRights) {
    std::string text;
    for (const PortNode* node : nodes) {
        if (!text.empty()) {
            text += ", ";
        }
        text += node->path;
        if (withRights && node->known) {
            text += " (" + NodeRights(*node) + ")";
        }
    }
    return text;
}

}  // namespace

std::string NodeRights(const PortNode& node) {
    char mode[8];
    // The mask keeps the permission bits and drops the file-type bits, so 0100660 prints as
    // "0660"; four octal digits and the terminator fit in the buffer.
    std::snprintf(mode, sizeof mode, "%04o", node.mode & 07777u);
    return "owner " + node.owner + ", group " + node.group + ", mode " + mode;
}

std::string PermissionHint(const std::vector<PortNode>& nodes, const std::string& user) {
    std::vector<const PortNode*> joinable;
    std::vector<const PortNode*> others;
    std::vector<std::string> groups;
    for (const PortNode& node : nodes) {
        // A node that could not be examined, or whose group may not read and write it, cannot be
        // helped by joining a group.
        if (!node.known || !node.groupMayOpen) {
            others.push_back(&node);
            continue;
        }
        joinable.push_back(&node);
        // Each group is listed once, in order of first appearance: two nodes both owned by dialout
        // give "dialout" in the usermod command.
        bool seen = false;
        for (const std::string& g : groups) {
            seen = seen || g == node.group;
        }
        if (!seen) {
            groups.push_back(node.group);
        }
    }
    std::string text;
    if (!joinable.empty()) {
        std::string list;
        for (const std::string& g : groups) {
            list += (list.empty() ? "" : ",") + g;
        }
        text = "permission denied on " + JoinPaths(joinable, false) + ": add your user to the " +
               (groups.size() > 1 ? "groups that own " : "group that owns ") +
               (joinable.size() > 1 ? "them" : "it") + " (sudo usermod -aG " + list + " " + user +
               "), then log in again";
    }
    // When both kinds of node occur, the two clauses are joined by "; ".
    if (!others.empty()) {
        text += std::string(text.empty() ? "" : "; ") + "permission denied on " +
                JoinPaths(others, true) + ": ask for read and write access to " +
                (others.size() > 1 ? "them" : "it");
    }
    return text;
}

std::string DescribeOpenError(const std::string& name, serial_platform::OpenError error) {
    using serial_platform::OpenError;
    switch (error) {
        case OpenError::None:
            return {};
        case OpenError::Busy: {
            // An empty holder leaves out the parentheses.
            const std::string holder = PortHolder(name);
            return "port " + name + " is busy" +
                   (holder.empty() ? "" : " (held by " + holder + ")");
        }
        case OpenError::PermissionDenied:
            return PermissionHint({PortNodeOf(name)}, CurrentUserName());
        case OpenError::NotFound:
            return "port " + name + " does not exist";
        case OpenError::NotSerial:
            return PortDevicePath(name) + " is not a serial port";
        case OpenError::Other:
            break;
    }
    // Other, and any value the switch does not name, gets the plain sentence.
    return "port " + name + " could not be opened";
}

std::string RefusedPermissionHint(const std::vector<RefusedPort>& refused) {
    std::vector<PortNode> nodes;
    for (const RefusedPort& r : refused) {
        // Only ports refused for permission count; busy or missing ports take no part in the hint.
        if (r.error == serial_platform::OpenError::PermissionDenied) {
            nodes.push_back(PortNodeOf(r.name));
        }
    }
    return nodes.empty() ? std::string() : PermissionHint(nodes, CurrentUserName());
}
