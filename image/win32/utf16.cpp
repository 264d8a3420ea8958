/*
 * Converts between the program's UTF-8 and the UTF-16 that wide Windows calls take, tells whether
 * a path resolves into the device namespace, and turns Win32 error codes into one-line UTF-8 text.
 */
#include <windows.h>

#include <cwchar>
#include <vector>

#include "image/win32/utf16.h"

// Measures first with a null buffer, then converts into exactly that many wide characters.
// MB_ERR_INVALID_CHARS makes any invalid byte fail the call instead of being replaced, and a
// second count that differs also fails.
bool Utf8ToWide(const std::string& text, std::wstring* wide) {
    wide->clear();
    // Handled here because the API rejects a zero-length input.
    if (text.empty()) {
        return true;
    }
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    wide->resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide->data(), n) ==
           n;
}

std::string WideToUtf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    // A failed size query gives an empty string, the same as empty input.
    if (n <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
    return text;
}

bool NamesADevice(const std::wstring& path) {
    const wchar_t* const deviceNamespace = L"\\\\.\\";
    // Without a buffer the call returns the size needed, terminator included; zero means the path
    // cannot be resolved, and that counts as a device so it is refused.
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return true;  // not a path the system can resolve
    }
    std::vector<wchar_t> full(n + 1, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    // With a buffer the call returns the length without the terminator, so n or more means the
    // full path no longer fit; that too is refused as a device.
    if (written == 0 || written >= n) {
        return true;
    }
    return std::wcsncmp(full.data(), deviceNamespace, std::wcslen(deviceNamespace)) == 0;
}

std::string SystemMessage(unsigned long error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : L"";
    LocalFree(text);
    // Strips the line ending, trailing spaces and final periods, so text ending in ".\r\n" loses
    // all three characters.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : WideToUtf8(message);
}
