#pragma once

#include <string>

// On Windows the program is a GUI program: started from Explorer it opens no console window.
// Started from a console (cmd, PowerShell), its console lines go to that console; output
// that is redirected to a file or a pipe stays where it is. Does nothing elsewhere.
//
// The program is attached to that console only while it writes a line. Windows ends every
// process attached to a console when the console is closed, whatever its control handler
// does, so staying attached would let a closed console window end a transfer and lose the
// settings. Ctrl+C and Ctrl+Break, should they arrive while a line is written, are ignored:
// the program ends when its window is closed.
void attach_parent_console();

// Installs the handler that ignores Ctrl+C and Ctrl+Break. Returns false when Windows refuses
// it; always true elsewhere. Part of attach_parent_console; separate for the tests.
bool ignore_console_interrupts();

// How many Ctrl+C and Ctrl+Break events the handler has ignored.
int ignored_console_interrupts();

// Writes one line to the console of the parent process, attaching to it for the write only;
// returns false when there is no such console (the line is dropped).
bool write_parent_console_line(const std::string &line);
