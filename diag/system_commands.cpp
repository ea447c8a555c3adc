/*
 * Builds the full path of a program in the Windows system folder; an empty string means failure or
 * another platform.
 */
#include "diag/system_commands.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace diag {

QString system_command_path(const QString &name)
{
#ifdef _WIN32
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    // For a buffer too small, the call returns the size needed.
    if (length == 0 || length >= MAX_PATH)
        return QString();
    return QString::fromWCharArray(folder, static_cast<int>(length)) + QLatin1Char('\\') + name +
           QStringLiteral(".exe");
#else
    (void)name;
    return QString();
#endif
}

} // namespace diag
