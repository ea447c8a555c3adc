#pragma once

// Facts about a local file that is about to be sent.

#include <cstdint>

#include <QString>

// The file's size in bytes. Throws std::runtime_error with the system's text (for example
// "No such file or directory").
std::int64_t local_file_size(const QString &path);

// The file's own name, without its folder.
QString local_file_name(const QString &path);

// Why `path` cannot be sent ("is a folder", "cannot be read: Permission denied"), or empty
// when it is a file that can be opened for reading.
QString unsendable_reason(const QString &path);
