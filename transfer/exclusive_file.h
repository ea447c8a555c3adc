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
// On Windows the new file carries the Mark of the Web (mark_from_another_computer); a
// failure to mark it is written to the console and does not fail the creation.
ExclusiveFile create_exclusive_file(const QString &folder, const QString &name);

// The extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...") of an absolute
// Windows path, with backslashes and "." and ".." resolved, for CreateFileW: without it a
// path of MAX_PATH (260) characters or more fails unless the system has long paths enabled.
// Paths that are not absolute drive or UNC paths, and those already in that form, come back
// unchanged.
QString extended_length_path(const QString &path);

// Marks the file at `path` as coming from another computer, the way a browser marks its
// downloads: a "Zone.Identifier" stream with ZoneId=3 (Internet), so that SmartScreen and
// Office's Protected View warn before a received program or document runs. Returns the
// system's text of a failure, empty on success; does nothing and succeeds elsewhere.
QString mark_from_another_computer(const QString &path);

// The text that a marked file's "Zone.Identifier" stream holds.
inline constexpr char ZONE_IDENTIFIER[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
