#include "app/windows_console.h"

#ifdef _WIN32
#include <cstdio>

#include <windows.h>
#endif

void attach_parent_console()
{
#ifdef _WIN32
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const bool redirected =
        out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN;
    if (redirected)
        return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return; // started from Explorer: nobody would read the lines
    std::FILE *ignored = nullptr;
    ::freopen_s(&ignored, "CONOUT$", "w", stdout);
    ::freopen_s(&ignored, "CONOUT$", "w", stderr);
    // The lines are UTF-8 (file names, dashes); the console would read them in its OEM code page.
    ::SetConsoleOutputCP(CP_UTF8);
#endif
}
