#pragma once

// Facts about a local file that is about to be sent.

#include <cstdint>

#include <QString>

// The file's size in bytes. Throws std::runtime_error with the system's text (for example
// "No such file or directory").
std::int64_t local_file_size(const QString &path);

// The file's own name, without its folder.
QString local_file_name(const QString &path);
