/*
 * Tests a folder path for being empty, then absent, then not a directory, and returns the text for
 * the first test that fails.
 */
#include "transfer/download_folder.h"

#include <QDir>
#include <QFileInfo>

QString download_folder_problem(const QString &folder)
{
    if (folder.isEmpty())
        return QStringLiteral("no download folder chosen - choose one");
    const QFileInfo info(folder);
    const QString shown = QDir::toNativeSeparators(folder);
    if (!info.exists())
        return QStringLiteral("download folder %1 does not exist - choose another").arg(shown);
    if (!info.isDir())
        return QStringLiteral("download folder %1 is not a folder - choose another").arg(shown);
    return QString();
}
