#pragma once

#include <QString>

#include "common/console_line.h"

void console_line(const QString &line);

// Text from the peer, made fit for a console line: controls, format characters and line and
// paragraph separators are written as \u{XXXX}, so that no name can start a line of its own,
// erase or reorder what the console shows.
QString console_escaped(const QString &text);
