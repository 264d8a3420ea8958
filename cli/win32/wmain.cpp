// dbloader-cli's entry point on Windows: the system hands the arguments over as UTF-16 (a path
// with Korean or accented letters survives whatever the console's code page); the program
// takes them as UTF-8, as on Linux, and prints UTF-8 to a console set to show it.
#include <windows.h>

#include <string>
#include <vector>

#include "cli/adapter_command.h"
#include "image/win32/utf16.h"

// cli/main.cpp's main, renamed for this build (see cli/CMakeLists.txt).
int DbloaderCliMain(int argc, char** argv);

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        args.push_back(WideToUtf8(argv[i]));
    }
    // This program started again by itself with administrator rights, to set a latency timer.
    if (args.size() == 4 && args[1] == cli::ELEVATED_LATENCY_ARGUMENT) {
        return cli::RunElevatedLatency(args[2], args[3]);
    }
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);

    // The console's output code page belongs to the console, not to this process: put back
    // what it was so the shell that started us is left as it was.
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != 0) {
        SetConsoleOutputCP(CP_UTF8);
    }
    const int rc = DbloaderCliMain(argc, pointers.data());
    if (codePage != 0) {
        SetConsoleOutputCP(codePage);
    }
    return rc;
}
