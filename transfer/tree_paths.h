#pragma once

// Where a file of a folder sent by the peer lies in that folder: its relative path, taken
// apart and made safe before any of it touches the file system. The path is hostile input.
// What cannot be made safe without changing where the file lies is refused: an absolute path,
// a drive letter, an empty part, "." or "..", too many parts or too many bytes. Each part is
// then made safe as a received file's name is (receive_names::safe_name): controls replaced,
// too long a part cut, and with `windows` the characters Windows forbids, trailing dots and
// spaces, and the reserved device names. A backslash is never a separator: the peer
// separates with '/', so a backslash is a character of a name and is replaced.

#include <QString>
#include <QStringList>

#include "transfer/receive_names.h"

namespace tree_paths {

// Parts of a path: the sent folder's own name, the folders below it and the file's name.
constexpr int MAX_PARTS = 34;
// Bytes of the whole path as the peer sent it (UTF-8).
constexpr int MAX_PATH_BYTES = 4096;

struct Checked {
    QStringList parts; // safe; the first is the sent folder's name, the last the file's
    QString error;     // why the path is refused; empty when it is taken
    bool ok() const { return error.isEmpty(); }
};

// `relative` as announced ("photos/2024/beach.jpg"). A taken path has at least two parts:
// a file (or empty folder) of the sent folder, never the folder itself.
Checked check(const QString &relative, bool windows = receive_names::HOST_IS_WINDOWS);

} // namespace tree_paths
