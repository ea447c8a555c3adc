#pragma once

// A partial file reopened to go on where it stopped. The part is taken only as a plain file
// directly in the download folder: never through a link, never anything else.

#include <atomic>
#include <cstdint>
#include <memory>

#include <QFile>
#include <QString>

class Sha256;

// `part` in `folder`, joined by hand (QDir takes a name starting with ':' for a resource).
QString part_path(const QString &folder, const QString &part);

struct PartFile {
    std::unique_ptr<QFile> file; // open for reading and writing, unbuffered
    QString path;
    QString error; // no file: why
};

// Reopens `part` in `folder` to go on at `offset`: what lies beyond it is cut off, and the
// file is positioned at its start, for its prefix to be read back.
PartFile open_part(const QString &folder, const QString &part, std::uint64_t offset);

// Feeds the first `bytes` bytes of `file` (from its start) into `hash`, leaving the file at
// `bytes`, ready for appending. Returns why it failed, or empty. `stop` ends it early (with
// the text "stopped").
QString hash_prefix(QFile &file, std::uint64_t bytes, Sha256 &hash,
                    const std::atomic<bool> *stop = nullptr);
