// A system's view of USB serial adapters for the tests, under a root of its own that
// DBLOADER_SYSTEM_ROOT hands to the port list and the adapter code: sys/class/tty/PORT/device
// linking to sys/devices/.../PLACE/PLACE:1.0/PORT (the usb-serial port, with its driver link and
// latency_timer), the USB device's attributes in PLACE, and dev/PORT linking to a device node
// that stands in for the port (a pty).
#pragma once

#include <map>
#include <string>

struct FakeAdapter {
    const char* port;     // ttyUSB0
    const char* place;    // 1-1.4
    const char* driver;   // ftdi_sio
    const char* vendor;   // 0403
    const char* product;  // 6001
    const char* serial;   // empty: none
    const char* timer;    // latency_timer's text; null: the driver has none
};

class FakeSysfs {
  public:
    // Makes the root and sets DBLOADER_SYSTEM_ROOT to it (in this process, and so in the
    // programs it starts).
    FakeSysfs();
    // Removes it and unsets the variable.
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // The adapter, its port's dev entry linking to node.
    void Add(const FakeAdapter& adapter, const std::string& node);

    const std::string& Root() const { return m_root; }
    // The real path of the port's latency_timer, as Files() names it.
    std::string TimerPath(const std::string& port) const;
    // Every regular file of the tree with its content.
    std::map<std::string, std::string> Files() const;

  private:
    std::string m_root;
};
