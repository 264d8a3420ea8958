// dialog_probe: reads the dbloader dialog of another process, for the tests under Wine, without
// looking at pixels. It finds the dialog by its caption and reads its items the way a screen
// reader would: texts, enabled states, the progress bar's position and range, and the message
// box the dialog owns, if one is open.
//
//   dialog_probe state                      prints the state once (nothing when no dialog)
//   dialog_probe wait [--timeout MS] KEY=VALUE...
//                                           polls until every KEY shows VALUE, prints the state;
//                                           exit 1 with the last state on time-out
//   dialog_probe post-close                 sends the dialog WM_CLOSE, as its close box does
//   dialog_probe set-text ID < TEXT         sets an item's text (UTF-8 on stdin, so that any
//                                           path gets through whatever the locale), as a paste
//
// Keys: window (1 when the dialog exists, 0 when not), text.ID, enabled.ID (0 or 1), center.ID
// (the item's middle on the screen, "X Y", for xdotool), progress, progress.max, box (the first
// text of a box the dialog owns, "" when none), box.title, box.icon (1 when the box shows an
// icon), priority (the dialog's process's priority class: high, normal, ...). The file dialog
// counts as a box too: its title tells it apart. KEY>=N waits for a number of at least N.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it needs.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "res/dialog_layout.h"

namespace {

const wchar_t* const CAPTION = L"" DIALOG_LAYOUT_CAPTION;
const int ITEMS[] = {1000, 1001, 1002, 1003, 1004, 1007, 1008};

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// WM_GETTEXT, as GetDlgItemText sends it: GetWindowText on another process's window reads
// only the caption that the system keeps, never an edit's text.
std::string WindowText(HWND hwnd) {
    wchar_t buffer[1024] = {};
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK, 2000,
                        nullptr);
    return Utf8(buffer);
}

std::wstring ClassName(HWND hwnd) {
    wchar_t buffer[256] = {};
    GetClassNameW(hwnd, buffer, 256);
    return buffer;
}

struct BoxSearch {
    HWND owner;
    HWND box;
};

BOOL CALLBACK FindBox(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    if (GetWindow(hwnd, GW_OWNER) == search->owner && ClassName(hwnd) == L"#32770" &&
        IsWindowVisible(hwnd)) {
        search->box = hwnd;
        return FALSE;
    }
    return TRUE;
}

struct BoxContent {
    std::string text;
    bool icon = false;
};

BOOL CALLBACK ReadBoxChild(HWND child, LPARAM param) {
    auto* content = reinterpret_cast<BoxContent*>(param);
    if (ClassName(child) != L"Static") {
        return TRUE;
    }
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
    if ((style & SS_TYPEMASK) == SS_ICON) {
        content->icon = content->icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
    } else if (content->text.empty()) {
        content->text = WindowText(child);
    }
    return TRUE;
}

std::map<std::string, std::string> ReadState() {
    std::map<std::string, std::string> state;
    HWND dialog = FindWindowW(nullptr, CAPTION);
    state["window"] = dialog != nullptr ? "1" : "0";
    if (dialog == nullptr) {
        return state;
    }
    for (int id : ITEMS) {
        HWND item = GetDlgItem(dialog, id);
        const std::string key = std::to_string(id);
        if (id != 1003) {
            state["text." + key] = WindowText(item);
        }
        state["enabled." + key] = IsWindowEnabled(item) ? "1" : "0";
        RECT rect{};
        GetWindowRect(item, &rect);
        state["center." + key] = std::to_string((rect.left + rect.right) / 2) + " " +
                                 std::to_string((rect.top + rect.bottom) / 2);
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(dialog, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    const DWORD priority = process != nullptr ? GetPriorityClass(process) : 0;
    if (process != nullptr) {
        CloseHandle(process);
    }
    state["priority"] = priority == HIGH_PRIORITY_CLASS     ? "high"
                        : priority == NORMAL_PRIORITY_CLASS ? "normal"
                                                            : std::to_string(priority);
    HWND progress = GetDlgItem(dialog, 1003);
    state["progress"] = std::to_string(SendMessageW(progress, PBM_GETPOS, 0, 0));
    state["progress.max"] = std::to_string(SendMessageW(progress, PBM_GETRANGE, FALSE, 0));
    BoxSearch search{dialog, nullptr};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    BoxContent content;
    if (search.box != nullptr) {
        EnumChildWindows(search.box, ReadBoxChild, reinterpret_cast<LPARAM>(&content));
        state["box.title"] = WindowText(search.box);
    }
    state["box"] = content.text;
    state["box.icon"] = content.icon ? "1" : "0";
    return state;
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

int SetText(int id) {
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        text.append(buffer, n);
    }
    HWND dialog = FindWindowW(nullptr, CAPTION);
    HWND item = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    if (item == nullptr) {
        std::fprintf(stderr, "dialog_probe: no item %d\n", id);
        return 1;
    }
    const std::wstring wide = Wide(text);
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()),
                             SMTO_BLOCK, 10000, &result)) {
        std::fprintf(stderr, "dialog_probe: WM_SETTEXT failed (error %lu)\n", GetLastError());
        return 1;
    }
    return 0;
}

void Print(const std::map<std::string, std::string>& state) {
    for (const auto& [key, value] : state) {
        std::printf("%s=%s\n", key.c_str(), value.c_str());
    }
    std::fflush(stdout);
}

struct Condition {
    std::string key;
    std::string value;
    bool atLeast;  // KEY>=N: a number of at least N
};

bool Matches(const std::map<std::string, std::string>& state,
             const std::vector<Condition>& wanted) {
    for (const Condition& condition : wanted) {
        const auto it = state.find(condition.key);
        const std::string actual = it == state.end() ? "" : it->second;
        if (condition.atLeast) {
            const long number = std::strtol(actual.c_str(), nullptr, 10);
            if (actual.empty() || number < std::strtol(condition.value.c_str(), nullptr, 10)) {
                return false;
            }
        } else if (actual != condition.value) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: dialog_probe state | wait [--timeout MS] KEY=VALUE... | "
                     "post-close | set-text ID < TEXT\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "state") {
        Print(ReadState());
        return 0;
    }
    if (command == "post-close") {
        HWND dialog = FindWindowW(nullptr, CAPTION);
        return dialog != nullptr && PostMessageW(dialog, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    if (command == "set-text" && argc == 3) {
        return SetText(std::atoi(argv[2]));
    }
    if (command != "wait") {
        std::fprintf(stderr, "unknown command: %s\n", command.c_str());
        return 2;
    }
    DWORD timeout = 30000;
    std::vector<Condition> wanted;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--timeout" && i + 1 < argc) {
            timeout = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
            continue;
        }
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "not KEY=VALUE: %s\n", argument.c_str());
            return 2;
        }
        const bool atLeast = argument[equals - 1] == '>';
        wanted.push_back({argument.substr(0, atLeast ? equals - 1 : equals),
                          argument.substr(equals + 1), atLeast});
    }
    const DWORD start = GetTickCount();
    for (;;) {
        const std::map<std::string, std::string> state = ReadState();
        if (Matches(state, wanted)) {
            Print(state);
            return 0;
        }
        if (GetTickCount() - start > timeout) {
            std::fprintf(stderr, "dialog_probe: timed out; the dialog shows:\n");
            Print(state);
            return 1;
        }
        Sleep(50);
    }
}
