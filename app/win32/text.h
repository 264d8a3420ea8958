// UTF-8, as the rest of the program holds text, to and from the UTF-16 of the wide Win32 calls.
#pragma once

#include <string>

std::wstring WidenUtf8(const std::string& text);
std::string NarrowToUtf8(const std::wstring& text);
