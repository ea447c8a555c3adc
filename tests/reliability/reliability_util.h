#pragma once

#include <QByteArray>
#include <QString>

// A file of `size` bytes of random content in `folder`; returns its path.
QString write_random_file(const QString &folder, const QString &name, qint64 size);
QByteArray read_file(const QString &path);
// A file whose every 8-byte word holds its own offset, so that any misplaced or lost byte
// shows; returns its path, or an empty string when it could not be written.
QString write_counting_file(const QString &folder, const QString &name, qint64 size);
// True when the file at `path` is such a file of exactly `size` bytes (read a piece at a time).
bool is_counting_file(const QString &path, qint64 size);
// Size of a file, -1 when it does not exist.
qint64 file_size(const QString &path);
// True when the file at `path` holds exactly the first bytes of `whole`.
bool is_prefix_of(const QString &path, const QByteArray &whole);
