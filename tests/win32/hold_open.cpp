// hold_open PATH: holds PATH open with share mode 0 (another program using a COM port or a DB
// file), prints "held" once it is open, and lets go when its standard input ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "image/win32/utf16.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hold_open PATH\n");
        return 2;
    }
    HANDLE h =
        CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_open: cannot open %s (error %lu)\n", WideToUtf8(argv[1]).c_str(),
                     GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(h);
    return 0;
}
