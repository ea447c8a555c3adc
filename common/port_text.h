#pragma once

#include <optional>

#include <QString>

#include "common/port_range.h"

// A port field's text, already trimmed, as a whole decimal number: an optional sign and
// digits ("+8000" and "08000" are 8000). No range check: the caller decides, with
// port_in_range.
std::optional<long long> parse_port_text(const QString &text);
