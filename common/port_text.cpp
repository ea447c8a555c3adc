/*
 * Checks sign and digits by hand before converting, because toLongLong alone would also accept
 * surrounding spaces.
 */
#include "common/port_text.h"

std::optional<long long> parse_port_text(const QString &text)
{
    int start = 0;
    if (!text.isEmpty() && (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')))
        start = 1;
    if (start >= text.size())
        return std::nullopt;
    for (int i = start; i < text.size(); ++i) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const long long value = text.toLongLong(&ok, 10);
    // After the checks above, only a number too large for 64 bits fails.
    if (!ok)
        return std::nullopt;
    return value;
}
