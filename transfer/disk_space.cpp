#include "transfer/disk_space.h"

#include <cerrno>

#include <QFileDevice>
#include <QStorageInfo>

#include "common/format_file_size.h"

namespace disk_space {

QString refusal(std::uint64_t size, std::optional<std::int64_t> free_bytes)
{
    if (!free_bytes || *free_bytes < 0 || size <= static_cast<std::uint64_t>(*free_bytes))
        return QString();
    return QStringLiteral("not enough space: needs %1, %2 free")
        .arg(format_file_size(size), format_file_size(*free_bytes));
}

std::optional<std::int64_t> free_bytes(const QString &folder)
{
    const QStorageInfo volume(folder);
    if (!volume.isValid() || !volume.isReady())
        return std::nullopt;
    const qint64 available = volume.bytesAvailable();
    if (available < 0)
        return std::nullopt;
    return available;
}

bool full(const QFileDevice &file, int code)
{
    // Qt reports a write that met ENOSPC as a resource error.
    if (file.error() == QFileDevice::ResourceError)
        return true;
#ifdef EDQUOT
    if (code == EDQUOT)
        return true;
#endif
    return code == ENOSPC;
}

QString removed_reason(const QString &error)
{
    return error + QStringLiteral(" - the partial file was removed");
}

} // namespace disk_space
