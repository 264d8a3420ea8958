// Text at the edge of the Windows API: the program keeps UTF-8, the wide (W) calls take UTF-16.
#pragma once

#include <string>

// False when the text is not valid UTF-8 (nothing sensible could be opened under it).
bool Utf8ToWide(const std::string& text, std::wstring* wide);

// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(const std::wstring& wide);
