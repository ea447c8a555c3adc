#pragma once

// The folders of a tree received from the peer, made below the download folder one at a time.
// A part that exists already is taken only when it is a folder itself: a symbolic link, a
// junction or any other reparse point is never followed, so nothing is ever written outside
// the download folder through a link that was already in it.

#include <QString>
#include <QStringList>

namespace tree_folders {

// Whether `path` is a folder itself (not a link to one, nor a junction).
bool is_plain_folder(const QString &path);

// A new folder for a tree, directly in `download_folder`: `name`, else "name (1)",
// "name (2)", ... (cut to stay within a name's length). Each try creates the folder or fails
// on whatever exists, so an existing folder is never taken. Returns the name made. Throws
// std::runtime_error with the system's text.
QString make_root(const QString &download_folder, const QString &name);

// Makes the folders `parts` (safe names, tree_paths) below `download_folder`, each inside the
// one before, taking those that exist as plain folders. Returns the full path of the last.
// Throws std::runtime_error when a part is anything but a plain folder, when the system
// refuses, or when the result does not lie inside the download folder.
QString make_folders(const QString &download_folder, const QStringList &parts);

} // namespace tree_folders
