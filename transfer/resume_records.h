#pragma once

// What this program keeps of a file that was being received when its transfer broke off (the
// connection was lost, either program was closed or killed): one small record per ".part"
// file in the download folder, so that the same peer can offer the same file again and send
// only what is missing.
//
// Records live as one JSON file each in a "partials" folder beside the settings (the user's
// alone), written atomically, so that a crash leaves the old record or the new one, never half
// of one. Everything read back is checked: a record that cannot be trusted is ignored and
// removed with one console line, and nothing it names is touched. A record names its part by
// its file name alone, always taken in the download folder.
//
// The store may be used from two threads: the window's (look-ups, new records, removals) and
// the file writer's (how far a part has got, at most about once a second). Its lock guards the
// index only and is never held while a file is written, so that the window never waits for
// the disk behind it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <QByteArray>
#include <QString>
#include <QStringList>

struct ResumeKey {
    QByteArray peer; // the peer's instance id (16 bytes)
    QString path;    // as announced
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0; // the sender's modification time

    bool operator<(const ResumeKey &other) const
    {
        return std::tie(peer, path, size, mtime_ms) <
               std::tie(other.peer, other.path, other.size, other.mtime_ms);
    }
    bool operator==(const ResumeKey &other) const
    {
        return peer == other.peer && path == other.path && size == other.size &&
               mtime_ms == other.mtime_ms;
    }
};

struct ResumeRecord {
    ResumeKey key;
    std::uint64_t written = 0; // bytes in the part when the record was last saved
    QString part;              // the part's file name in the download folder: "name.part"
    std::int64_t saved_ms = 0; // when it was last saved (ms since 1970): the oldest go first
    // A file of a tree the peer sent: that tree's id (0: none). Its part lies in the folder
    // made for the tree, where the rest of the tree goes too.
    std::uint32_t tree = 0;
};

class ResumeRecords {
public:
    static constexpr int VERSION = 1;
    // Beyond this many, the records saved longest ago are removed.
    static constexpr std::size_t MAX_RECORDS = 4000;
    // A record file is a few hundred bytes; anything much larger is not one.
    static constexpr qint64 MAX_RECORD_BYTES = 16384;
    // How often a receive saves how far it got: about once a second or every 64 MiB.
    static constexpr std::int64_t SAVE_INTERVAL_MS = 1000;
    static constexpr std::uint64_t SAVE_INTERVAL_BYTES = 64ULL << 20;

    // `folder` holds the record files; created (user-only) on the first save.
    explicit ResumeRecords(const QString &folder, std::size_t max_records = MAX_RECORDS);
    ResumeRecords(const ResumeRecords &) = delete;
    ResumeRecords &operator=(const ResumeRecords &) = delete;

    // The "partials" folder under the application's data location.
    static QString default_folder();

    // Reads every record, judged against `download_folder`: a record that is corrupt, of an
    // unknown version, or whose part is not a plain ".part" file directly in that folder is
    // ignored and removed with a console line. Records beyond the bound go, oldest first.
    // Returns how many were kept.
    std::size_t load(const QString &download_folder);

    // The record of `key`; nothing for a modification time that no file system holds.
    std::optional<ResumeRecord> find(const ResumeKey &key) const;
    // Saves `record` now (replacing the one of its key) and keeps the store within bounds.
    // False (with `error`) when it could not be written.
    bool save(ResumeRecord record, QString *error = nullptr);
    // A file begins to come in as `record`: known from now on, but written only with its first
    // progress that is due (the file writer saves it at once, before the part's first byte).
    void begin(ResumeRecord record);
    // Saves how far the part of `key` has got, but only when the last save is at least
    // SAVE_INTERVAL_MS or SAVE_INTERVAL_BYTES behind (or `now`); nothing when the record has
    // been removed meanwhile. Returns whether it wrote. Safe from the writer's thread.
    // With `sync` false the file is replaced as atomically, but not forced to the disk: the
    // first save of a file that begins, which a file of a few kilobytes would otherwise wait
    // for longer than for its own bytes (the part itself is not forced there either).
    bool progress(const ResumeKey &key, std::uint64_t written, bool now = false, bool sync = true);
    // Forgets the record of `key` and removes its file (the part is the caller's).
    void remove(const ResumeKey &key);
    // The part of some file of `peer`'s tree `tree`, '/'-separated below the download folder;
    // empty when no record of that tree is kept.
    QString part_in_tree(const QByteArray &peer, std::uint32_t tree) const;

    std::size_t size() const;
    const QString &folder() const { return dir; }

private:
    struct Entry {
        ResumeRecord record;
        std::int64_t saved_clock = 0; // monotonic ms of the last save
        std::uint64_t saved_written = 0;
        bool on_disk = false;
    };

    QString file_of(const ResumeRecord &record) const;
    // Writes the record's file; true when it is on disk. No lock held.
    bool write_file(const ResumeRecord &record, QString *error, bool sync = true) const;
    // Drops the records beyond MAX_RECORDS, oldest first (lock held); returns their files.
    QStringList trim_locked();

    const QString dir;
    const std::size_t max_records;
    mutable std::mutex lock;
    std::map<ResumeKey, Entry> entries;
};

// A record as stored: JSON.
QByteArray encode_resume_record(const ResumeRecord &record);
// Parses and checks a stored record; nothing (and `error` says why) when it cannot be
// trusted. `download_folder` is where its part must lie (checked on the disk as well).
std::optional<ResumeRecord> decode_resume_record(const QByteArray &bytes,
                                                 const QString &download_folder, QString *error);
// Why `part` cannot be a part file of the download folder, or empty when it can: it must be a
// plain file name ending in ".part", and, when something exists under it, a regular file.
QString part_name_problem(const QString &part, const QString &download_folder);
