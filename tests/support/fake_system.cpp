/*
 * Keeps a fake sys and dev tree under a given root. Plug writes the USB device's attributes, then
 * builds the dev link and the tty folder under temporary names and renames them into place. Unplug
 * renames the tty folder away before deleting it, so a reader sees a port whole or not at all.
 * m_made gives every temporary name its own number.
 */
#include "tests/support/fake_system.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

void WriteLine(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text << "\n";
    // The stream state is checked after writing, so a missing folder or a failed write throws
    // runtime_error.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

FakeSystem::FakeSystem(std::string root) : m_root(std::move(root)) {
    fs::create_directories(m_root + "/sys/class/tty");
    fs::create_directories(m_root + "/sys/devices");
    fs::create_directories(m_root + "/dev");
}

void FakeSystem::Plug(const std::string& name, const std::string& place, const std::string& serial,
                      const std::string& pty) {
    const fs::path usb = fs::path(m_root) / "sys/devices/pci0000:00/0000:00:14.0/usb1" / place;
    const fs::path port = usb / (place + ":1.0") / name;
    fs::create_directories(port);
    WriteLine(usb / "idVendor", "0403");
    WriteLine(usb / "idProduct", "6001");
    WriteLine(usb / "product", "FT232R USB UART");
    if (serial.empty()) {
        // An empty serial deletes any file left by an earlier Plug at the same place.
        fs::remove(usb / "serial");
    } else {
        WriteLine(usb / "serial", serial);
    }
    // Each entry made aside and renamed into its place: whoever looks sees it whole.
    const std::string tag = ".new" + std::to_string(++m_made);
    const fs::path dev = fs::path(m_root) / "dev" / name;
    fs::create_symlink("/dev/" + pty, dev.string() + tag);
    fs::rename(dev.string() + tag, dev);
    const fs::path tty = fs::path(m_root) / "sys/class/tty" / name;
    const fs::path made = tty.string() + tag;
    fs::create_directories(made);
    fs::create_directory_symlink(port, made / "device");
    // A folder cannot be renamed onto a non-empty one, so the old folder goes first; between the
    // two steps the port is simply absent.
    fs::remove_all(tty);
    fs::rename(made, tty);
}

void FakeSystem::Unplug(const std::string& name) {
    const fs::path tty = fs::path(m_root) / "sys/class/tty" / name;
    const fs::path gone = tty.string() + ".gone" + std::to_string(++m_made);
    std::error_code ec;
    // The error_code forms make unplugging a port that is not there do nothing.
    fs::rename(tty, gone, ec);
    fs::remove_all(gone, ec);
    fs::remove(fs::path(m_root) / "dev" / name, ec);
}
