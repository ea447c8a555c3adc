#pragma once

#include <QByteArray>
#include <QString>

// A file of `size` bytes of random content in `folder`; returns its path.
QString write_random_file(const QString &folder, const QString &name, qint64 size);
QByteArray read_file(const QString &path);
// Size of a file, -1 when it does not exist.
qint64 file_size(const QString &path);
// True when the file at `path` holds exactly the first bytes of `whole`.
bool is_prefix_of(const QString &path, const QByteArray &whole);
