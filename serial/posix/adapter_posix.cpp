// A port's adapter on Linux, from sysfs: the usb-serial port's driver and latency_timer
// (/sys/class/tty/NAME/device/...), the USB device above it (idVendor, idProduct, serial, its
// folder named by its place on the bus). The timer is written there, as root; otherwise a udev
// rule sets it whenever the adapter is plugged in. DBLOADER_SYSTEM_ROOT gives all of it a root
// of its own, as for the port list.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "serial/adapter.h"
#include "serial/platform.h"
#include "serial/port_list.h"

namespace {

std::string SystemRoot() {
    const char* root = getenv("DBLOADER_SYSTEM_ROOT");
    return root != nullptr ? root : "";
}

// The port's device folder: the usb-serial port (ttyUSB0) or the interface (ttyACM0).
std::string DeviceDir(const std::string& port) {
    return SystemRoot() + "/sys/class/tty/" + port + "/device";
}

std::string TimerPath(const std::string& port) {
    return DeviceDir(port) + "/latency_timer";
}

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The timer in ms from its sysfs text; 0 when the adapter has none (or it reads as no number).
std::uint32_t TimerMs(const std::string& port) {
    const std::string text = ReadFirstLine(TimerPath(port));
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(text));
}

// The folder of the USB device above the port (the one with idVendor); empty when there is none.
std::string UsbDir(const std::string& port) {
    const std::string root = SystemRoot().empty() ? "" : RealPath(SystemRoot());
    const std::string devices = root + "/sys/devices/";
    std::string dir = RealPath(DeviceDir(port));
    for (int depth = 0; depth < 4 && dir.rfind(devices, 0) == 0; ++depth) {
        if (!ReadFirstLine(dir + "/idVendor").empty()) {
            return dir;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return {};
}

std::string FamilyOf(const std::string& driver, const std::string& vendor) {
    struct Family {
        const char* driver;
        const char* vendor;
        const char* name;
    };
    static const Family families[] = {
        {"ftdi_sio", "0403", "FTDI"},        {"cp210x", "10c4", "Silicon Labs CP210x"},
        {"ch341", "1a86", "WCH CH34x"},      {"pl2303", "067b", "Prolific PL2303"},
        {"cdc_acm", nullptr, "USB CDC ACM"},
    };
    for (const Family& f : families) {
        if (driver == f.driver || (f.vendor != nullptr && vendor == f.vendor)) {
            return f.name;
        }
    }
    return {};
}

// What the driver says to a request for low latency, asked as every conversation asks it, and
// given back at once.
std::string LowLatencyAnswer(const std::string& port) {
    using namespace serial_platform;
    OpenError error = OpenError::None;
    const Handle handle = OpenDevice(port.c_str(), &error);
    if (handle == NO_HANDLE) {
        return error == OpenError::Busy ? "cannot tell: another program holds the port"
               : error == OpenError::PermissionDenied
                   ? "cannot tell: this user may not open the port"
                   : "cannot tell: the port does not open";
    }
    const LowLatency answer = RequestLowLatency(handle);
    if (answer == LowLatency::Taken) {
        RestoreLatency(handle);
    }
    CloseDevice(handle);
    switch (answer) {
        case LowLatency::Taken:
            return "taken (the driver passes bytes on at once while dbloader-cli holds the port)";
        case LowLatency::AlreadyOn:
            return "on already";
        default:
            return "not taken (the driver has no such setting or refused it)";
    }
}

}  // namespace

AdapterView ViewAdapter(const std::string& port) {
    AdapterView view;
    view.driver = BaseName(RealPath(DeviceDir(port) + "/driver"));
    const std::string usb = UsbDir(port);
    std::string vendor;
    if (!usb.empty()) {
        vendor = ReadFirstLine(usb + "/idVendor");
        view.usbId = vendor + ":" + ReadFirstLine(usb + "/idProduct");
        view.serial = ReadFirstLine(usb + "/serial");
        view.location = BaseName(usb);  // the bus and hub ports: "1-1.4"
    }
    view.family = FamilyOf(view.driver, vendor);
    view.latencyTimerMs = TimerMs(port);
    view.lowLatency = LowLatencyAnswer(port);
    return view;
}

LatencyChange CheckAdapterLatency(const std::string& port, std::uint32_t ms) {
    LatencyChange change;
    if (access(DeviceDir(port).c_str(), F_OK) != 0 && !PortExists(port)) {
        change.outcome = LatencyOutcome::NoSuchPort;
        return change;
    }
    change.before = TimerMs(port);
    change.outcome = change.before == 0    ? LatencyOutcome::NoTimer
                     : change.before == ms ? LatencyOutcome::AlreadySet
                                           : LatencyOutcome::Set;
    return change;
}

LatencyChange SetAdapterLatency(const std::string& port, std::uint32_t ms) {
    LatencyChange change = CheckAdapterLatency(port, ms);
    if (change.outcome != LatencyOutcome::Set) {
        return change;
    }
    // sysfs takes the number as text; O_TRUNC is nothing to sysfs and keeps a plain file whole.
    const int fd = open(TimerPath(port).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        change.outcome = error == EACCES || error == EPERM ? LatencyOutcome::RightsNeeded
                                                           : LatencyOutcome::Failed;
        change.detail = strerror(error);
        return change;
    }
    const std::string text = std::to_string(ms) + "\n";
    const ssize_t written = write(fd, text.data(), text.size());
    const int error = errno;
    close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        change.outcome = LatencyOutcome::Failed;
        change.detail = written < 0 ? strerror(error) : "a short write";
        return change;
    }
    change.after = TimerMs(port);
    if (change.after != ms) {
        change.outcome = LatencyOutcome::Failed;
        change.detail = "read back as " + std::to_string(change.after) + " ms";
    }
    return change;
}

LatencyRule LatencyUdevRule(const AdapterView& adapter, std::uint32_t ms) {
    LatencyRule rule;
    rule.file = "/etc/udev/rules.d/99-dbloader-latency.rules";
    rule.rule = "ACTION==\"add\", SUBSYSTEM==\"usb-serial\"";
    if (!adapter.driver.empty()) {
        rule.rule += ", DRIVER==\"" + adapter.driver + "\"";
    }
    // A serial number follows the adapter wherever it is plugged in; a place stays with the
    // cable whatever adapter is plugged in there. A serial number with characters that a rule
    // would read as quotes or patterns is not used.
    const bool plain =
        !adapter.serial.empty() && adapter.serial.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789._-") == std::string::npos;
    rule.rule += plain ? ", ATTRS{serial}==\"" + adapter.serial + "\""
                       : ", KERNELS==\"" + adapter.location + "\"";
    rule.rule += ", ATTR{latency_timer}=\"" + std::to_string(ms) + "\"";
    return rule;
}
