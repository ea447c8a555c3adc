#pragma once

// On Windows the program is a GUI program: started from Explorer it opens no console window.
// Started from a console (cmd, PowerShell), its console lines go to that console, as UTF-8;
// output that is redirected to a file or a pipe stays where it is. Does nothing elsewhere.
void attach_parent_console();
