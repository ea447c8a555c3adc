#pragma once

#include <functional>
#include <string>

// Console lines: plain sentences on standard output, one per event. Safe from any thread.
// Qt-free, so that the socket layer can print without pulling in Qt; common/console.h adds the
// QString overload.
void console_line(const std::string &line);
// Literals would be ambiguous between the std::string and QString overloads.
inline void console_line(const char *line)
{
    console_line(std::string(line));
}

// Tests capture the lines through a sink; an empty function restores standard output.
void set_console_sink(std::function<void(const std::string &)> sink);
