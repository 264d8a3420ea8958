// The remedy on Linux: a port whose driver took low latency has no timer left to lower; for one
// that did not, `dbloader-cli adapter PORT --latency 1` sets the adapter's latency timer (a
// sysfs attribute) as root, and otherwise prints the udev rule that sets it.
#include "serial/latency.h"

#include "serial/port_list.h"

std::string LatencyRemedy(const std::string& portName, serial_platform::LowLatency answer) {
    using serial_platform::LowLatency;
    if (answer == LowLatency::Taken || answer == LowLatency::AlreadyOn) {
        return "The port runs at low latency already, so the wait lies with the device or its "
               "adapter.";
    }
    // sysfs names a tty as /dev does: ttyUSB0 for /dev/ttyUSB0.
    const std::string dev = "/dev/";
    const std::string path = PortDevicePath(portName);
    const std::string name = path.rfind(dev, 0) == 0 ? path.substr(dev.size()) : path;
    return "The port did not take low latency: dbloader-cli adapter " + name +
           " --latency 1 sets its adapter's latency timer to 1 ms as root, and otherwise prints "
           "the udev rule that sets it for good.";
}
