// The system's view of ports and adapters made up by a test (Linux): a folder holding a fake
// sys/class/tty, sys/devices and dev, as dbloader finds them under DBLOADER_SYSTEM_ROOT. An
// adapter is a port name under a USB device at a place on the bus, with a serial number or none;
// its dev entry links to the pseudo-terminal that stands in for it. Plugging and unplugging are
// each seen whole or not at all by a program that looks meanwhile.
#pragma once

#include <string>

class FakeSystem {
  public:
    // Makes the folders under root.
    explicit FakeSystem(std::string root);
    const std::string& Root() const { return m_root; }

    // Port NAME ("ttyUSB0") on the USB device at PLACE ("1-1.4") with that serial number (empty:
    // none), standing for the pseudo-terminal PTY ("pts/3"). A port plugged already is replaced.
    void Plug(const std::string& name, const std::string& place, const std::string& serial,
              const std::string& pty);
    // The port is gone from the system's list and from dev.
    void Unplug(const std::string& name);

  private:
    std::string m_root;
    int m_made = 0;  // for the names of entries being made
};
