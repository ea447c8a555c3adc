#include "reliability_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

QString write_random_file(const QString &folder, const QString &name, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(static_cast<quint32>(size));
    auto *words = reinterpret_cast<quint32 *>(bytes.data());
    generator.fillRange(words, static_cast<qsizetype>(size / 4));
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[i] = static_cast<char>(generator.generate());
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size)
        return QString();
    return path;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 file_size(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

bool is_prefix_of(const QString &path, const QByteArray &whole)
{
    const QByteArray part = read_file(path);
    return part.size() <= whole.size() && whole.startsWith(part);
}
