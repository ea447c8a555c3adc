/*
 * Looks for a packaged resource folder near the executable and falls back to the current
 * directory. Nothing is cached: each call checks the disk again, and an unpackaged run follows a
 * change of working directory.
 */
#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString packaged_directory()
{
    // Qt knows the executable's directory only through the application object, so a call made
    // before it exists gets the current directory instead.
    if (!QCoreApplication::instance())
        return QString();
    const QDir exe_dir(QCoreApplication::applicationDirPath());
    const QStringList candidates = {
        exe_dir.filePath(QStringLiteral("resources")),
        exe_dir.filePath(QStringLiteral("../share/quillmoor/resources"))};
    for (const QString &candidate : candidates) {
        if (QFileInfo::exists(QDir(candidate).filePath(QStringLiteral(".packaged"))))
            return QDir(candidate).absolutePath();
    }
    return QString();
}

} // namespace

QString resource_directory()
{
    const QString packaged = packaged_directory();
    return packaged.isEmpty() ? QDir::currentPath() : packaged;
}

QString resource_path(const QString &relative_path)
{
    return QDir::cleanPath(QDir(resource_directory()).filePath(relative_path));
}

std::optional<QIcon> load_app_icon()
{
    for (const char *name : {"icon.ico", "splash.png"}) {
        const QString path = resource_path(QString::fromLatin1(name));
        if (QFileInfo::exists(path))
            return QIcon(path);
    }
    return std::nullopt;
}
