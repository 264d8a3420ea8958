// The USB device a COM port is on: the port's device node found by its PortName among the
// present ports, then its parents up to the USB device. A USB device's instance id ends with its
// serial number where it has one ("USB\VID_0403&PID_6001\A50285BI"); Windows makes one up with
// '&' in it where it has none. Its location paths tell its place on the bus.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "image/win32/utf16.h"
#include "serial/port_list.h"
#include "serial/win32/port_list_win32.h"

namespace {

// The setup class of serial and parallel ports, {4D36E978-E325-11CE-BFC1-08002BE10318}.
const GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

constexpr int MAX_PARENTS = 4;

std::wstring InstanceId(DEVINST node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    return CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? std::wstring(id)
                                                                           : std::wstring();
}

// The first string of a device property (a multi-string's first), empty when it has none.
std::wstring Property(DEVINST node, ULONG property) {
    std::vector<wchar_t> value(1024, L'\0');
    ULONG size = static_cast<ULONG>((value.size() - 2) * sizeof(wchar_t));
    if (CM_Get_DevNode_Registry_PropertyW(node, property, nullptr, value.data(), &size, 0) !=
        CR_SUCCESS) {
        return {};
    }
    return value.data();
}

std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA* device) {
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? WideToUtf8(name) : std::string();
}

// The device node of a present port with this COM name.
bool PortNode(const std::string& name, DEVINST* node) {
    HDEVINFO set = SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool found = false;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (AsciiUpper(PortNameOf(set, &device)) == AsciiUpper(name)) {
            *node = device.DevInst;
            found = true;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool IsUsbDevice(const std::wstring& id) {
    // A USB device, not one of its interfaces ("USB\VID_...&MI_00\...").
    return id.rfind(L"USB\\", 0) == 0 && id.find(L"&MI_") == std::wstring::npos;
}

}  // namespace

PortAdapter AdapterOf(const std::string& name) {
    PortAdapter adapter;
    const std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    DEVINST node = 0;
    if (!PortNode(bare, &node)) {
        return adapter;
    }
    for (int depth = 0; depth <= MAX_PARENTS; ++depth) {
        const std::wstring id = InstanceId(node);
        if (IsUsbDevice(id)) {
            const std::wstring last = id.substr(id.rfind(L'\\') + 1);
            if (last.find(L'&') == std::wstring::npos) {
                adapter.serial = WideToUtf8(last);
            }
            std::wstring location = Property(node, CM_DRP_LOCATION_PATHS);
            if (location.empty()) {
                location = Property(node, CM_DRP_LOCATION_INFORMATION);
            }
            adapter.location = WideToUtf8(location.empty() ? id : location);
            return adapter;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) {
            break;
        }
        node = parent;
    }
    return adapter;
}
