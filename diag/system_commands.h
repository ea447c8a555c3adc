#pragma once

#include <QString>

namespace diag {

// The full path of a program in the Windows system folder, e.g. "C:\Windows\system32\netsh.exe"
// for "netsh". Started by bare name, Windows would look in the current folder (and the
// program's own) first, where a received file named netsh.exe could be waiting. Empty where
// the system folder cannot be read, and on other systems.
QString system_command_path(const QString &name);

} // namespace diag
