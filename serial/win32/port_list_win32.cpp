// The port list on Windows: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, read only, in the
// order of their positions; SetupAPI's friendly name of the adapter as the description, and the
// adapter's latency timer from its device parameters where it has one.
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

// What a port device's hardware key (its "Device Parameters") holds for us: the COM name the
// device was given, and the latency timer of an adapter that has one.
struct DeviceParameters {
    std::string portName;
    std::uint32_t latencyTimerMs = 0;
};

DeviceParameters ReadDeviceParameters(HDEVINFO set, SP_DEVINFO_DATA* device) {
    DeviceParameters parameters;
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return parameters;
    }
    char name[VALUE_DATA_SIZE] = {};
    DWORD size = sizeof name - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        parameters.portName = name;
    }
    parameters.latencyTimerMs = LatencyTimerMs(key);
    RegCloseKey(key);
    return parameters;
}

// Adds the friendly name ("USB Serial Port (COM5)") and the latency timer of every present port
// device to the list.
void AddDeviceDetails(std::vector<PortInfo>& ports) {
    HDEVINFO set = SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        const DeviceParameters parameters = ReadDeviceParameters(set, &device);
        if (parameters.portName.empty()) {
            continue;
        }
        wchar_t friendly[256] = {};
        const bool named = SetupDiGetDeviceRegistryPropertyW(
            set, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(friendly),
            sizeof friendly - sizeof(wchar_t), nullptr);
        for (PortInfo& port : ports) {
            if (port.name == parameters.portName) {
                if (named) {
                    port.description = WideToUtf8(friendly);
                }
                port.latencyTimerMs = parameters.latencyTimerMs;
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

// A DWORD from 1 to 255 ms; anything else (missing, another type, out of range) is no timer.
std::uint32_t LatencyTimerMs(HKEY deviceParameters) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExA(deviceParameters, "LatencyTimer", nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value || value == 0 || value > 255) {
        return 0;
    }
    return value;
}

std::vector<PortInfo> SystemPortList() {
    std::vector<PortInfo> ports = RegistryPortList(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY);
    AddDeviceDetails(ports);
    return ports;
}

// A COM port is there while the system has a device name for it (COM5 -> \Device\Serial4).
bool PortExists(const std::string& name) {
    const std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    std::wstring wide;
    if (!Utf8ToWide(bare, &wide)) {
        return false;
    }
    std::vector<wchar_t> target(1024, L'\0');
    return QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0 ||
           GetLastError() == ERROR_INSUFFICIENT_BUFFER;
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
