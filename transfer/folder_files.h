#pragma once

#include <vector>

#include <QString>
#include <QStringList>

// The files of a folder chosen for sending: every regular file in it and in its subfolders,
// each with its path relative to the folder. Bounded in depth, count and path length; a
// symbolic link is taken only when it leads to a file inside the folder, and a linked folder
// is never entered, so that the walk never leaves the folder nor loops. Empty folders come
// themselves, as entries of their own. Sorted by relative path, so that a folder goes out in a
// stable order.
namespace folder_files {

struct Limits {
    int max_depth = 32;             // folders below the chosen one
    int max_files = 10000;          // files taken in all
    int max_relative_length = 1024; // characters of a relative path
};

struct File {
    QString path;           // the file's full path
    QString relative_path;  // '/'-separated, below the chosen folder
    bool is_folder = false; // an empty folder, not a file
};

struct Listing {
    QString folder_name; // the chosen folder's own name
    std::vector<File> files;
    // What was left out, in words ("2 links leading out of the folder"); empty when nothing.
    QStringList left_out;
};

Listing list(const QString &folder, const Limits &limits = Limits());

} // namespace folder_files
