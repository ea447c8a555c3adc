#pragma once

// On Windows, marks this process as a running Quillmoor: a named mutex that the installer and
// the uninstaller look for before they change anything, because Windows refuses to replace
// or delete the exe and the DLLs of a running program and an installation would be left half
// replaced. The mutex lives as long as the process. Does nothing elsewhere.
//
// The names are also in packaging/windows/quillmoor.nsh: "Global\Ravelstone.Quillmoor" (seen
// from every session, so also by an installer started by another user) and, should Windows
// refuse the global one, "Local\Ravelstone.Quillmoor" (this session).
void mark_program_running();
