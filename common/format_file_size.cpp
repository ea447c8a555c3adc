#include "common/format_file_size.h"

#include <cstdio>

QString format_unsigned_file_size(std::uint64_t size)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(size);
    const char *unit = "PB";
    for (const char *candidate : units) {
        if (value < 1024.0) {
            unit = candidate;
            break;
        }
        value /= 1024.0;
    }
    // The C library's rounding: an exact half goes to the even digit ("3.12 KB" for 3200 B),
    // where Qt's own formatting would round it away from zero.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, unit);
    return QString::fromLatin1(text);
}
