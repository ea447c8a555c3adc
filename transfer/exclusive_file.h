#pragma once

// Creates a received file without ever touching an existing one.

#include <memory>
#include <stdexcept>

#include <QFile>
#include <QString>

struct ExclusiveFile {
    std::unique_ptr<QFile> file; // open for unbuffered writing
    QString path;
};

// Creates `name` in `folder`, or the first free "{base}_{c}{ext}" (c = 1, 2, ...). The
// check and the creation are one step of the file system (O_EXCL / CREATE_NEW), so a file
// or a planted link that appears meanwhile is never overwritten or followed. Throws
// std::runtime_error with the system's text when the folder cannot take the file.
ExclusiveFile create_exclusive_file(const QString &folder, const QString &name);

// The extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...") of an absolute
// Windows path, with backslashes and "." and ".." resolved, for CreateFileW: without it a
// path of MAX_PATH (260) characters or more fails unless the system has long paths enabled.
// Paths that are not absolute drive or UNC paths, and those already in that form, come back
// unchanged.
QString extended_length_path(const QString &path);
