#include "app/windows_console.h"

#include <atomic>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include <QString>

#include "common/console_line.h"

namespace {

std::atomic<int> ignored_interrupts{0};

#ifdef _WIN32
BOOL WINAPI on_console_control(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        ++ignored_interrupts;
        return TRUE; // handled: the default handler (ExitProcess) is not called
    }
    // A closed console, a log-off or a shutdown ends the process whatever is returned here;
    // the program is attached only while writing a line, so it rarely gets this far.
    return FALSE;
}
#endif

} // namespace

bool ignore_console_interrupts()
{
#ifdef _WIN32
    return ::SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
#else
    return true;
#endif
}

int ignored_console_interrupts()
{
    return ignored_interrupts.load();
}

bool write_parent_console_line(const std::string &line)
{
#ifdef _WIN32
    // Already attached (a console of the process's own) is fine too, and stays so.
    const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (!attached && ::GetLastError() != ERROR_ACCESS_DENIED)
        return false; // started from Explorer, or the console has gone
    bool written = false;
    const HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        // UTF-16 through WriteConsoleW: the console's code page is left as the user set it.
        const std::wstring text =
            (QString::fromStdString(line) + QLatin1String("\r\n")).toStdWString();
        DWORD count = 0;
        written = ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &count,
                                  nullptr) != 0;
        ::CloseHandle(out);
    }
    if (attached)
        ::FreeConsole();
    return written;
#else
    (void)line;
    return false;
#endif
}

void attach_parent_console()
{
#ifdef _WIN32
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const bool redirected =
        out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN;
    if (redirected)
        return;
    ignore_console_interrupts();
    // console_line serialises the calls, so only one write attaches at a time.
    set_console_sink([](const std::string &line) { write_parent_console_line(line); });
#endif
}
