// A port's adapter on Windows: the device whose hardware key ("Device Parameters" under
// HKLM\SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>) names the port in
// PortName. An adapter with a latency timer (the FTDI driver's, enumerated by FTDIBUS) keeps it
// there as LatencyTimer; the driver reads it when the device starts, so a change is followed by
// a restart of the device (a SetupAPI property change). Writing it needs administrator rights;
// reading it does not.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "image/win32/utf16.h"
#include "serial/adapter.h"
#include "serial/platform.h"
#include "serial/port_list.h"
#include "serial/win32/port_list_win32.h"

namespace {

const wchar_t* const ENUM_KEY = L"SYSTEM\\CurrentControlSet\\Enum";
const wchar_t* const PARAMETERS = L"Device Parameters";
const wchar_t* const TIMER_VALUE = L"LatencyTimer";

// A device's hardware key that names the port.
struct AdapterKey {
    std::wstring enumerator;  // "FTDIBUS", "USB"
    std::wstring device;      // "VID_0403+PID_6001+A50285BIA"
    std::wstring instance;    // "0000"
    bool present = false;     // the device is plugged in now
    std::wstring InstanceId() const { return enumerator + L"\\" + device + L"\\" + instance; }
    std::wstring Parameters() const {
        return std::wstring(ENUM_KEY) + L"\\" + InstanceId() + L"\\" + PARAMETERS;
    }
};

std::vector<std::wstring> SubkeyNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD size = 256;
        if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, size);
    }
    return names;
}

std::string PortNameIn(HKEY parameters) {
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(parameters, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return WideToUtf8(name);
}

bool Present(const std::wstring& instanceId) {
    DEVINST node = 0;
    std::wstring id = instanceId;
    return CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
}

// The hardware key whose PortName is the port: a present device's before one left from an
// adapter plugged in earlier. False when no device names it.
bool FindAdapterKey(const std::string& port, AdapterKey* found) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ENUM_KEY, 0, KEY_READ, &root) != ERROR_SUCCESS) {
        return false;
    }
    bool any = false;
    for (const std::wstring& enumerator : SubkeyNames(root)) {
        HKEY bus = nullptr;
        if (RegOpenKeyExW(root, enumerator.c_str(), 0, KEY_READ, &bus) != ERROR_SUCCESS) {
            continue;
        }
        for (const std::wstring& device : SubkeyNames(bus)) {
            HKEY devices = nullptr;
            if (RegOpenKeyExW(bus, device.c_str(), 0, KEY_READ, &devices) != ERROR_SUCCESS) {
                continue;
            }
            for (const std::wstring& instance : SubkeyNames(devices)) {
                const std::wstring path = instance + L"\\" + PARAMETERS;
                HKEY parameters = nullptr;
                if (RegOpenKeyExW(devices, path.c_str(), 0, KEY_READ, &parameters) !=
                    ERROR_SUCCESS) {
                    continue;
                }
                // Windows' port names are the same in any case: com7 is COM7.
                const bool names = AsciiUpper(PortNameIn(parameters)) == AsciiUpper(port);
                RegCloseKey(parameters);
                if (!names || (any && found->present)) {
                    continue;
                }
                AdapterKey key{enumerator, device, instance, false};
                key.present = Present(key.InstanceId());
                if (!any || key.present) {
                    *found = key;
                    any = true;
                }
            }
            RegCloseKey(devices);
        }
        RegCloseKey(bus);
    }
    RegCloseKey(root);
    return any;
}

// The timer of the key, 0 when it holds none (or it cannot be read).
std::uint32_t TimerOf(const AdapterKey& key) {
    HKEY parameters = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.Parameters().c_str(), 0, KEY_QUERY_VALUE,
                      &parameters) != ERROR_SUCCESS) {
        return 0;
    }
    const std::uint32_t ms = LatencyTimerMs(parameters);
    RegCloseKey(parameters);
    return ms;
}

// The device's driver service ("FTDIBUS", "silabser", "usbser"); empty when it names none.
std::string ServiceOf(const AdapterKey& key) {
    const std::wstring path = std::wstring(ENUM_KEY) + L"\\" + key.InstanceId();
    wchar_t service[256] = {};
    DWORD size = sizeof service - sizeof(wchar_t);
    DWORD type = 0;
    HKEY instance = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &instance) !=
        ERROR_SUCCESS) {
        return {};
    }
    const LONG rc = RegQueryValueExW(instance, L"Service", nullptr, &type,
                                     reinterpret_cast<BYTE*>(service), &size);
    RegCloseKey(instance);
    return rc == ERROR_SUCCESS && type == REG_SZ ? WideToUtf8(service) : std::string();
}

// "VID_0403+PID_6001+A50285BIA" or "VID_10C4&PID_EA60": the four hex digits after a marker.
std::string Hex4After(const std::string& id, const char* marker) {
    const std::size_t at = AsciiUpper(id).find(marker);
    return at == std::string::npos ? std::string() : id.substr(at + 4, 4);
}

std::string FamilyOf(const std::string& enumerator, const std::string& vendor) {
    const std::string v = AsciiUpper(vendor);
    if (enumerator == "FTDIBUS" || v == "0403") {
        return "FTDI";
    }
    return v == "10C4"   ? "Silicon Labs CP210x"
           : v == "1A86" ? "WCH CH34x"
           : v == "067B" ? "Prolific PL2303"
                         : std::string();
}

LatencyChange Checked(const std::string& port, std::uint32_t ms, AdapterKey* key) {
    LatencyChange change;
    if (!FindAdapterKey(port, key)) {
        change.outcome = PortExists(port) ? LatencyOutcome::NoTimer : LatencyOutcome::NoSuchPort;
        return change;
    }
    change.before = TimerOf(*key);
    change.outcome = change.before == 0    ? LatencyOutcome::NoTimer
                     : change.before == ms ? LatencyOutcome::AlreadySet
                                           : LatencyOutcome::Set;
    return change;
}

// Whether another program holds the port: the device would not restart under it. Asked as every
// open of ours asks it (the driver's refusal, or another program of ours holding it).
bool PortHeld(const std::string& port) {
    serial_platform::OpenError error = serial_platform::OpenError::None;
    const serial_platform::Handle handle = serial_platform::OpenDevice(port.c_str(), &error);
    if (handle != serial_platform::NO_HANDLE) {
        serial_platform::CloseDevice(handle);
    }
    return error == serial_platform::OpenError::Busy;
}

// Restarts a present device so that its driver reads its parameters again; false when Windows
// wants the device plugged in again (or itself restarted) for that, with its words in detail.
bool RestartDevice(const AdapterKey& key, std::string* detail) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        *detail = SystemMessage(GetLastError());
        return false;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool restarted = false;
    const std::wstring id = key.InstanceId();
    if (SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, 0, &device)) {
        SP_PROPCHANGE_PARAMS change{};
        change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        change.StateChange = DICS_PROPCHANGE;
        change.Scope = DICS_FLAG_GLOBAL;
        change.HwProfile = 0;
        SP_DEVINSTALL_PARAMS_W install{};
        install.cbSize = sizeof install;
        if (!SetupDiSetClassInstallParamsW(set, &device, &change.ClassInstallHeader,
                                           sizeof change) ||
            !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device) ||
            !SetupDiGetDeviceInstallParamsW(set, &device, &install)) {
            *detail = SystemMessage(GetLastError());
        } else if ((install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) != 0) {
            *detail = "Windows could not restart the device now";
        } else {
            restarted = true;
        }
    } else {
        *detail = SystemMessage(GetLastError());
    }
    SetupDiDestroyDeviceInfoList(set);
    return restarted;
}

}  // namespace

AdapterView ViewAdapter(const std::string& port) {
    AdapterView view;
    const PortAdapter usb = AdapterOf(port);
    view.serial = usb.serial;
    view.location = usb.location;
    AdapterKey key;
    if (!FindAdapterKey(port, &key)) {
        return view;
    }
    const std::string enumerator = WideToUtf8(key.enumerator);
    const std::string device = WideToUtf8(key.device);
    const std::string vendor = Hex4After(device, "VID_");
    const std::string product = Hex4After(device, "PID_");
    view.driver = ServiceOf(key);
    view.family = FamilyOf(enumerator, vendor);
    if (!vendor.empty() && !product.empty()) {
        view.usbId = AsciiUpper(vendor) + ":" + AsciiUpper(product);
    }
    // The FTDI bus names its devices VID_xxxx+PID_xxxx+SERIAL (the serial with the port's letter).
    const std::size_t plus = device.rfind('+');
    if (view.serial.empty() && enumerator == "FTDIBUS" && plus != std::string::npos) {
        view.serial = device.substr(plus + 1);
    }
    view.latencyTimerMs = TimerOf(key);
    return view;
}

LatencyChange CheckAdapterLatency(const std::string& port, std::uint32_t ms) {
    AdapterKey key;
    return Checked(port, ms, &key);
}

LatencyChange SetAdapterLatency(const std::string& port, std::uint32_t ms) {
    AdapterKey key;
    LatencyChange change = Checked(port, ms, &key);
    if (change.outcome != LatencyOutcome::Set) {
        return change;
    }
    if (PortHeld(port)) {
        change.outcome = LatencyOutcome::Busy;
        return change;
    }
    HKEY parameters = nullptr;
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.Parameters().c_str(), 0,
                                      KEY_QUERY_VALUE | KEY_SET_VALUE, &parameters);
    if (opened != ERROR_SUCCESS) {
        change.outcome =
            opened == ERROR_ACCESS_DENIED ? LatencyOutcome::RightsNeeded : LatencyOutcome::Failed;
        change.detail = SystemMessage(static_cast<unsigned long>(opened));
        return change;
    }
    const DWORD value = ms;
    const LONG written = RegSetValueExW(parameters, TIMER_VALUE, 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof value);
    change.after = LatencyTimerMs(parameters);
    RegCloseKey(parameters);
    if (written != ERROR_SUCCESS || change.after != ms) {
        change.outcome = LatencyOutcome::Failed;
        change.detail = written != ERROR_SUCCESS
                            ? SystemMessage(static_cast<unsigned long>(written))
                            : "read back as " + std::to_string(change.after) + " ms";
        return change;
    }
    // A device not plugged in now reads the value when it is plugged in.
    if (!key.present || !RestartDevice(key, &change.detail)) {
        change.outcome = LatencyOutcome::ReplugNeeded;
    }
    return change;
}

LatencyRule LatencyUdevRule(const AdapterView&, std::uint32_t) {
    return {};
}
