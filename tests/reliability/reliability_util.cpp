/*
 * Makes files with known content for transfer tests and checks what arrived. Random files are
 * built whole in memory and suit comparison with a byte array, while counting files are written
 * and checked in blocks of 1 MiB, so their size is not bound by memory.
 */
#include "reliability_util.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

QString write_random_file(const QString &folder, const QString &name, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The size is the seed, so two files of the same size have the same content, in every run.
    QRandomGenerator generator(static_cast<quint32>(size));
    auto *words = reinterpret_cast<quint32 *>(bytes.data());
    generator.fillRange(words, static_cast<qsizetype>(size / 4));
    // fillRange covers whole 4-byte words, and this loop the rest: for 10 bytes, two words and
    // then bytes 8 and 9.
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

// A missing or unreadable file reads as empty, and empty counts as a prefix, so existence has to
// be checked separately with file_size.
bool is_prefix_of(const QString &path, const QByteArray &whole)
{
    const QByteArray part = read_file(path);
    return part.size() <= whole.size() && whole.startsWith(part);
}

QString write_counting_file(const QString &folder, const QString &name, qint64 size)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 at = 0; at < size; at += block.size()) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i)
            words[i] = static_cast<quint64>(at) + static_cast<quint64>(i) * 8;
        // The last block is cut to what remains: for 1048580 bytes the second write takes 4.
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - at)) < 0)
            return QString();
    }
    return path;
}

bool is_counting_file(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    qint64 at = 0;
    while (at < size) {
        const QByteArray block = file.read(1 << 20);
        // Nothing read before `size` is reached means a failed read or a shortened file; without
        // this exit `at` would stop advancing and the loop would not end.
        if (block.isEmpty())
            return false;
        const auto *words = reinterpret_cast<const quint64 *>(block.constData());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            // The first word of the second block must hold 1048576, the next 1048584.
            if (words[i] != static_cast<quint64>(at) + static_cast<quint64>(i) * 8)
                return false;
        }
        at += block.size();
    }
    return true;
}
