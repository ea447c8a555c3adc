#include "common/format_file_size.h"

QString format_file_size(std::int64_t size)
{
    if (size < 0)
        return QStringLiteral("0 B");
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(size);
    for (const char *unit : units) {
        if (value < 1024.0)
            return QString::asprintf("%.2f %s", value, unit);
        value /= 1024.0;
    }
    return QString::asprintf("%.2f PB", value);
}
