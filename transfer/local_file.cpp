/*
 * Answers questions about a path from the file system at the moment of the call, keeping nothing
 * between calls.
 */
#include "transfer/local_file.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QFile>
#include <QFileInfo>

std::int64_t local_file_size(const QString &path)
{
    std::error_code error;
#ifdef _WIN32
    const std::filesystem::path native(path.toStdWString());
#else
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
#endif
    // The overload with an error code does not throw a filesystem_error, so the exception below
    // carries the system's text alone.
    const std::uintmax_t size = std::filesystem::file_size(native, error);
    if (error)
        throw std::runtime_error(error.message());
    return static_cast<std::int64_t>(size);
}

QString local_file_name(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString unsendable_reason(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("is a folder");
    if (!info.exists())
        return QStringLiteral("does not exist");
    if (!info.isFile())
        return QStringLiteral("is not a regular file");
    // Only a real attempt to open shows whether reading is allowed; the file closes again when
    // this object goes.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read: ") + file.errorString();
    return QString();
}
