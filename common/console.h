#pragma once

#include <QString>

#include "common/console_line.h"

void console_line(const QString &line);
