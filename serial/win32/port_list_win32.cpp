// The port list on Windows: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, read only, in the
// order of their positions; SetupAPI's friendly name of the adapter as the description.
#include <windows.h>

#include <setupapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/win32/utf16.h"
#include "serial/win32/port_list_win32.h"

namespace {

const char* const SERIALCOMM_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char* const DEVICE_PREFIX = "\\\\.\\";
// The buffers of one value: 260 characters of name, 260 bytes of data.
constexpr DWORD VALUE_NAME_SIZE = 260;
constexpr DWORD VALUE_DATA_SIZE = 260;

// The setup class of serial and parallel ports, {4D36E978-E325-11CE-BFC1-08002BE10318}.
const GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// "PortName" of a device's hardware key: the COM name the device was given.
std::string DevicePortName(HDEVINFO set, SP_DEVINFO_DATA* device) {
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    char name[VALUE_DATA_SIZE] = {};
    DWORD size = sizeof name - 1;
    DWORD type = 0;
    const LONG rc =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

// Adds the friendly name ("USB Serial Port (COM5)") of every present port device to the list.
void AddFriendlyNames(std::vector<PortInfo>& ports) {
    HDEVINFO set = SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const std::string portName = DevicePortName(set, &device);
        if (portName.empty()) {
            continue;
        }
        wchar_t friendly[256] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                               reinterpret_cast<BYTE*>(friendly),
                                               sizeof friendly - sizeof(wchar_t), nullptr)) {
            continue;
        }
        for (PortInfo& port : ports) {
            if (port.name == portName) {
                port.description = WideToUtf8(friendly);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<PortInfo> RegistryPortList(HKEY root, const char* subkey) {
    std::vector<PortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD position = 0;; ++position) {
        char name[VALUE_NAME_SIZE];
        BYTE data[VALUE_DATA_SIZE];
        // Both sizes are set again before every read: the call writes back what it used.
        DWORD nameSize = VALUE_NAME_SIZE;
        DWORD dataSize = VALUE_DATA_SIZE;
        DWORD type = 0;
        if (RegEnumValueA(key, position, name, &nameSize, nullptr, &type, data, &dataSize) !=
            ERROR_SUCCESS) {
            break;  // past the last value, or one that does not fit: the list ends here
        }
        // The data up to its NUL; data without one within its bytes is taken as it stands.
        const auto* text = reinterpret_cast<const char*>(data);
        ports.push_back({std::string(text, strnlen(text, dataSize)), {}});
    }
    RegCloseKey(key);
    return ports;
}

std::vector<PortInfo> SystemPortList() {
    std::vector<PortInfo> ports = RegistryPortList(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY);
    AddFriendlyNames(ports);
    return ports;
}

std::string PortDevicePath(const std::string& name) {
    return StartsWith(name, DEVICE_PREFIX) ? name : DEVICE_PREFIX + name;
}

const char* PortArgumentExamples() {
    return "a name such as COM5, or a path such as \\\\.\\COM12";
}

std::string PortNameFromArgument(const std::string& argument) {
    const std::string name = StartsWith(argument, DEVICE_PREFIX)
                                 ? argument.substr(std::strlen(DEVICE_PREFIX))
                                 : argument;
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) {
        return {};
    }
    // A port exists when the system has a device name for it (COM5 -> \Device\Serial4).
    char target[VALUE_DATA_SIZE];
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0 &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    return name;
}

// Windows keeps no record of which program holds a port that an ordinary user may read.
std::string PortHolder(const std::string&) {
    return {};
}
