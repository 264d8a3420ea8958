// The port list on Linux: the tty devices in sysfs that have a device behind them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serial/port_list.h"

namespace {

const char* const DEV_PREFIX = "/dev/";

// Where the system's view of ports lives: the root on a real system. Tests give a folder of
// their own in DBLOADER_SYSTEM_ROOT, holding a fake sys/class/tty, sys/devices and dev, whose
// dev entries link to the pseudo-terminals that stand in for adapters.
std::string SystemRoot() {
    const char* root = getenv("DBLOADER_SYSTEM_ROOT");
    return root != nullptr ? root : "";
}

std::string SysTty() {
    return SystemRoot() + "/sys/class/tty";
}

std::string DevPrefix() {
    return SystemRoot() + DEV_PREFIX;
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool AllDigits(const std::string& s, std::size_t from) {
    if (from >= s.size()) {
        return false;
    }
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) {
        return {};
    }
    return buffer;
}

// The 8250 driver registers ports whether or not a UART answers there; such a phantom has the
// type PORT_UNKNOWN. Asking must not block on a modem's carrier, hence O_NONBLOCK.
bool IsPhantom8250(const std::string& name) {
    const std::string path = DevPrefix() + name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        serial_struct info{};
        const int rc = ioctl(fd, TIOCGSERIAL, &info);
        close(fd);
        if (rc == 0) {
            return info.type == PORT_UNKNOWN;
        }
    }
    // Not ours to open (permissions, busy): the serial core also shows the type in sysfs.
    const std::string type = ReadFirstLine(SysTty() + "/" + name + "/type");
    return type == "0";
}

// The sysfs folder of the USB device above a port (the one with idVendor); empty when the port
// has no USB device above it.
std::string UsbDeviceDir(const std::string& name) {
    const std::string root = SystemRoot().empty() ? "" : RealPath(SystemRoot());
    const std::string devices = root + "/sys/devices/";
    std::string dir = RealPath(SysTty() + "/" + name + "/device");
    for (int depth = 0; depth < 4 && StartsWith(dir, devices.c_str()); ++depth) {
        if (!ReadFirstLine(dir + "/idVendor").empty()) {
            return dir;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return {};
}

// "0403:6001 FTDI FT232R USB UART (serial A50285BI)" for a port on a USB device; empty when
// the port has no USB device above it.
std::string UsbDescription(const std::string& name) {
    const std::string dir = UsbDeviceDir(name);
    if (dir.empty()) {
        return {};
    }
    std::string text = ReadFirstLine(dir + "/idVendor") + ":" + ReadFirstLine(dir + "/idProduct");
    for (const char* field : {"manufacturer", "product"}) {
        const std::string value = ReadFirstLine(dir + "/" + field);
        if (!value.empty()) {
            text += " " + value;
        }
    }
    const std::string serial = ReadFirstLine(dir + "/serial");
    if (!serial.empty()) {
        text += " (serial " + serial + ")";
    }
    return text;
}

}  // namespace

std::vector<PortInfo> SystemPortList() {
    std::vector<PortInfo> ports;
    DIR* dir = opendir(SysTty().c_str());
    if (dir == nullptr) {
        return ports;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        // Virtual consoles (tty0, tty1, ...) are no serial ports.
        if (StartsWith(name, "tty") && AllDigits(name, 3)) {
            continue;
        }
        // Only ttys with a device behind them: this leaves out ptys, consoles and the like.
        struct stat st {};
        if (lstat((SysTty() + "/" + name + "/device").c_str(), &st) != 0) {
            continue;
        }
        if (StartsWith(name, "ttyS") && IsPhantom8250(name)) {
            continue;
        }
        ports.push_back({name, UsbDescription(name)});
    }
    closedir(dir);
    SortPortsNaturally(ports);
    return ports;
}

PortAdapter AdapterOf(const std::string& name) {
    PortAdapter adapter;
    // A link (/dev/serial/by-path/...) or a path names its port.
    std::string port = name;
    if (SystemRoot().empty()) {
        const std::string resolved = RealPath(PortDevicePath(name));
        port = StartsWith(resolved, DEV_PREFIX) ? resolved.substr(5) : name;
    }
    const std::string dir = UsbDeviceDir(port);
    if (dir.empty()) {
        return adapter;
    }
    adapter.serial = ReadFirstLine(dir + "/serial");
    adapter.location = dir.substr(dir.rfind('/') + 1);  // the bus and hub ports: "1-1.4"
    return adapter;
}

std::string PortDevicePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    return DevPrefix() + name;
}

bool PortExists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(PortDevicePath(name), ec);
}

const char* PortArgumentExamples() {
    return "a name such as ttyUSB0 or pts/3, or a path";
}

std::string PortNameFromArgument(const std::string& argument) {
    if (argument.empty()) {
        return {};
    }
    struct stat st {};
    if (!SystemRoot().empty() && argument[0] != '/') {
        // A test's own view of ports: its names are the names.
        const bool isPort = stat(PortDevicePath(argument).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        return isPort ? argument : std::string();
    }
    // A link such as /dev/serial/by-id/... names the port it points to.
    const std::string resolved = RealPath(PortDevicePath(argument));
    if (resolved.empty() || !StartsWith(resolved, DEV_PREFIX)) {
        return {};
    }
    if (stat(resolved.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    return resolved.substr(5);  // "pts/3" stays a name with its folder
}

std::string PortHolder(const std::string& name) {
    const std::string target = RealPath(PortDevicePath(name));
    if (target.empty()) {
        return {};
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return {};
    }
    std::string holder;
    while (holder.empty()) {
        const dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        const std::string pid = entry->d_name;
        if (!AllDigits(pid, 0)) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;  // gone meanwhile, or not ours to look at
        }
        while (const dirent* fd = readdir(fds)) {
            char link[PATH_MAX];
            const std::string linkPath = fdDir + "/" + fd->d_name;
            const ssize_t n = readlink(linkPath.c_str(), link, sizeof link - 1);
            if (n <= 0) {
                continue;
            }
            link[n] = '\0';
            if (target == link) {
                holder = ReadFirstLine("/proc/" + pid + "/comm") + " (pid " + pid + ")";
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return holder;
}
