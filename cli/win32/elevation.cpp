// Administrator rights on Windows: the process token's membership of the Administrators group
// (an administrator whom UAC runs without elevation is not a member until elevated), and this
// program started again with the "runas" verb, which shows the consent prompt.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/elevation.h"
#include "image/win32/utf16.h"

namespace cli {

namespace {

// How long the elevated program may take: it writes one value and restarts one device.
constexpr DWORD ELEVATED_WAIT_MS = 120000;

std::string TestElevation() {
    const char* value = std::getenv("DBLOADER_TEST_ELEVATION");
    return value != nullptr ? value : "";
}

// An argument quoted as CommandLineToArgvW splits it back: backslashes doubled before a quote.
std::wstring Quoted(const std::wstring& argument) {
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, L'\\');
    return text + L"\"";
}

}  // namespace

bool RunsAsAdministrator() {
    if (!TestElevation().empty()) {
        return false;
    }
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) {
        member = FALSE;
    }
    FreeSid(administrators);
    return member != FALSE;
}

ElevatedRun RunThisProgramElevated(const std::vector<std::string>& arguments) {
    ElevatedRun run;
    const std::string test = TestElevation();
    if (test == "refuse") {
        run.refused = true;
        return run;
    }
    std::vector<wchar_t> program(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0 || length >= program.size()) {
        run.error = "this program's own path is unknown";
        return run;
    }
    std::wstring parameters;
    for (const std::string& argument : arguments) {
        std::wstring wide;
        if (!Utf8ToWide(argument, &wide)) {
            run.error = "an argument is no UTF-8 text";
            return run;
        }
        parameters += (parameters.empty() ? L"" : L" ") + Quoted(wide);
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    // The prompt belongs to the console the user typed the command in.
    info.hwnd = GetConsoleWindow();
    info.lpVerb = test == "open" ? L"open" : L"runas";
    info.lpFile = program.data();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        const DWORD error = GetLastError();
        run.refused = error == ERROR_CANCELLED;
        run.error = SystemMessage(error);
        return run;
    }
    if (info.hProcess == nullptr) {
        run.error = "the elevated program gave no process to wait for";
        return run;
    }
    DWORD code = 0;
    if (WaitForSingleObject(info.hProcess, ELEVATED_WAIT_MS) != WAIT_OBJECT_0) {
        run.error = "the elevated program did not end within two minutes";
    } else if (!GetExitCodeProcess(info.hProcess, &code)) {
        run.error = SystemMessage(GetLastError());
    } else {
        run.ended = true;
        run.exitCode = static_cast<int>(code);
    }
    CloseHandle(info.hProcess);
    return run;
}

}  // namespace cli
