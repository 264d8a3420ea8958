// dbloader.exe: the dialog program for Windows (a GUI-subsystem program).
#include <string>
#include <vector>

#include "app/downloader_app.h"
#include "app/program_options.h"
#include "app/win32/dialog_window_win32.h"
#include "app/win32/win_api.h"
#include "image/win32/utf16.h"

namespace {

CDownloaderApp theApp;

std::vector<std::string> CommandLineArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(WideToUtf8(argv[i]));
    }
    LocalFree(argv);
    return arguments;
}

std::wstring ExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// A GUI program has no console of its own: what --help, --version or an error says goes to
// the standard handle the starter gave (a redirection, or a shell under Wine), else to the
// console of the command prompt that started it, else into a message box.
void Report(const std::string& text, bool error, const std::wstring& appName) {
    const DWORD which = error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            handle = GetStdHandle(which);
        }
    }
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        return;
    }
    std::wstring wide;
    Utf8ToWide(text, &wide);
    MessageBoxW(nullptr, wide.c_str(), appName.c_str(),
                MB_OK | (error ? MB_ICONEXCLAMATION : MB_ICONINFORMATION));
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    std::wstring appName;
    Utf8ToWide(AppNameFromPath(WideToUtf8(ExecutablePath())), &appName);
    const ProgramOptions options = ParseProgramOptions(CommandLineArguments());
    if (options.exitNow) {
        Report(options.output, options.exitCode != 0, appName);
        return options.exitCode;
    }
    if (!options.ports.empty()) {
        theApp.SetPortLister(FixedPortLister(options.ports));
    }
    DialogHostWin32 host(instance, appName);
    theApp.SetDialogHost(&host);
    theApp.InitInstance();
    return 0;
}
