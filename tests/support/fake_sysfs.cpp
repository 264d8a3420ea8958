/*
 * Builds a throwaway sysfs-like tree under /tmp and points DBLOADER_SYSTEM_ROOT at it, for this
 * process and any program it starts later. Add lays out one adapter with its driver, tty and dev
 * links. Files takes a snapshot of every plain file, so a test can see what the code under test
 * wrote.
 */
#include "tests/support/fake_sysfs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
}

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

FakeSysfs::FakeSysfs() {
    char pattern[] = "/tmp/dbloader-sysfs-XXXXXX";
    m_root = mkdtemp(pattern);
    // A test's user without rights ("nobody") walks into it too.
    chmod(m_root.c_str(), 0755);
    setenv("DBLOADER_SYSTEM_ROOT", m_root.c_str(), 1);
}

FakeSysfs::~FakeSysfs() {
    unsetenv("DBLOADER_SYSTEM_ROOT");
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

void FakeSysfs::Add(const FakeAdapter& a, const std::string& node) {
    const fs::path usb = m_root + "/sys/devices/pci0000:00/usb1/" + a.place;
    // With place "1-1.4" and port "ttyUSB0" this is usb1/1-1.4/1-1.4:1.0/ttyUSB0.
    const fs::path port = usb / (std::string(a.place) + ":1.0") / a.port;
    const fs::path driver = m_root + "/sys/bus/usb-serial/drivers/" + a.driver;
    fs::create_directories(port);
    fs::create_directories(driver);
    fs::create_directories(m_root + "/sys/class/tty/" + a.port);
    fs::create_directories(m_root + "/dev");
    Write(usb / "idVendor", a.vendor);
    Write(usb / "idProduct", a.product);
    if (*a.serial != '\0') {
        Write(usb / "serial", a.serial);
    }
    if (a.timer != nullptr) {
        Write(port / "latency_timer", a.timer);
    }
    // The links are made with the throwing calls, so adding the same port twice throws because the
    // link already exists.
    fs::create_directory_symlink(driver, port / "driver");
    fs::create_directory_symlink(port, m_root + "/sys/class/tty/" + a.port + "/device");
    fs::create_symlink(node, m_root + "/dev/" + a.port);
}

std::string FakeSysfs::TimerPath(const std::string& port) const {
    // canonical follows the device link and gives the same path that Files uses as a key, since
    // the directory walk does not enter linked folders.
    return fs::canonical(m_root + "/sys/class/tty/" + port + "/device/latency_timer").string();
}

std::map<std::string, std::string> FakeSysfs::Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        // is_regular_file follows links, so the is_symlink test keeps link entries, such as the
        // dev ones, out.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[entry.path().string()] = Read(entry.path());
        }
    }
    return files;
}
