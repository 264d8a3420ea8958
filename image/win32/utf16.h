// Text at the edge of the Windows API: the program keeps UTF-8, the wide (W) calls take UTF-16;
// and the paths that name devices rather than files.
#pragma once

#include <string>

// False when the text is not valid UTF-8 (nothing sensible could be opened under it).
bool Utf8ToWide(const std::string& text, std::wstring* wide);

// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(const std::wstring& wide);

// True when the path names something in the device namespace rather than a file: "NUL", "CON",
// "COM1", "\\.\pipe\x" (and on older Windows "COM1.bin" in any folder) resolve to "\\.\NAME".
// Opening those would claim a serial port or wait on a console, so they are refused before any
// open of a file.
bool NamesADevice(const std::wstring& path);

// The system's text for a Win32 error code, on one line ("error N" when it has none).
std::string SystemMessage(unsigned long error);
