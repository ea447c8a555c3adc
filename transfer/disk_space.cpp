/*
 * Measures the room left on a folder's volume, compares it with a file's size, and recognises
 * writes that failed for want of room. An amount that cannot be found out is passed on as nothing,
 * and refusal() then lets the file through. The results are plain values and texts, so the caller
 * decides whether to refuse or remove a file.
 */
#include "transfer/disk_space.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#ifdef _WIN32
#include <string>

#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileDevice>

#include "common/format_file_size.h"
#include "common/tunables.h"

namespace disk_space {

QString refusal(std::uint64_t size, std::optional<std::int64_t> free_bytes)
{
    // An exact fit passes: 100 bytes with 100 free is accepted, 101 is refused.
    if (!free_bytes || *free_bytes < 0 || size <= static_cast<std::uint64_t>(*free_bytes))
        return QString();
    return QStringLiteral("not enough space: needs %1, %2 free")
        .arg(format_file_size(size), format_file_size(*free_bytes));
}

std::optional<std::int64_t> free_bytes(const QString &folder)
{
    // Zero or more replaces the system's answer, and 0 plays a full volume; a negative value asks
    // the system.
    if (tunables::assumed_free_bytes >= 0)
        return static_cast<std::int64_t>(tunables::assumed_free_bytes.load());
        // Asked of the system directly: it is asked for every announced file, and QStorageInfo
        // would first look the volume up among all mounts each time.
#ifdef _WIN32
    ULARGE_INTEGER available{};
    const std::wstring path = QDir::toNativeSeparators(folder).toStdWString();
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return static_cast<std::int64_t>(
        std::min<unsigned long long>(available.QuadPart, std::numeric_limits<std::int64_t>::max()));
#else
    struct statvfs volume {};
    const QByteArray native = QFile::encodeName(folder);
    if (::statvfs(native.constData(), &volume) != 0)
        return std::nullopt;
    // Widened before multiplying, so that narrow field types cannot overflow.
    const unsigned long long available =
        static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    // Capped, because a larger value would turn negative in the cast and refusal() would take it
    // for unknown.
    return static_cast<std::int64_t>(
        std::min<unsigned long long>(available, std::numeric_limits<std::int64_t>::max()));
#endif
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
