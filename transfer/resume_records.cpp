/*
 * Keeps an index of partly received files in memory and mirrors its entries to small JSON files.
 * load() fills the index from the folder, begin() and save() add entries, progress() moves them
 * forward, and remove() and the trimming take them out. Changes are made to the index under the
 * lock, and files are written or deleted after it is released, so progress() has to look at the
 * index again once its write is done. File names follow from key and part through file_of(), so an
 * entry alone is enough to find its file.
 */
#include "transfer/resume_records.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include "common/console.h"
#include "net/extension_packet.h"
#include "transfer/part_file.h"
#include "transfer/tree_folders.h"
#include "transfer/tree_paths.h"

namespace {

const QString PART_SUFFIX = QStringLiteral(".part");
const QString RECORD_SUFFIX = QStringLiteral(".json");

// Milliseconds since the first call in this process. Being monotonic, it keeps the save interval
// right when the wall clock is set; the values mean nothing in another run, which is why records
// store saved_ms instead.
std::int64_t clock_ms()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

// 64-bit numbers are stored as decimal text: JSON's numbers are doubles.
std::optional<std::uint64_t> unsigned_field(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qulonglong number = value.toString().toULongLong(&ok, 10);
    // Qt's conversion takes "+5" as 5, a form that encode_resume_record() never writes, so the
    // sign is refused separately.
    if (!ok || value.toString().startsWith(QLatin1Char('+')))
        return std::nullopt;
    return number;
}

std::optional<std::int64_t> signed_field(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qlonglong number = value.toString().toLongLong(&ok, 10);
    if (!ok || value.toString().startsWith(QLatin1Char('+')))
        return std::nullopt;
    return number;
}

void make_private_folder(const QString &folder)
{
    QDir().mkpath(folder);
    // mkpath() creates the folder with default permissions, so they are narrowed afterwards. This
    // runs on each write and so also covers a folder that already existed.
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

// Checks the text of the name first and the disk second, so that no path is built from a name that
// could lead out of the folder. A part that does not exist passes: part_size_on_disk() is what
// finds out that it is gone.
QString part_name_problem(const QString &part, const QString &download_folder)
{
    if (part.isEmpty())
        return QStringLiteral("it names no part file");
    // Absolute on any system: "/x", "\\x", "C:x".
    if (QDir::isAbsolutePath(part) || part.startsWith(QLatin1Char('/')) ||
        part.startsWith(QLatin1Char('\\')) || (part.size() >= 2 && part.at(1) == QLatin1Char(':')))
        return QStringLiteral("its part file is an absolute path");
    // Split at both separators, so that the ".." in "a\..\b.part" is found whatever the system
    // takes as a separator.
    const QStringList components = part.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    if (components.contains(QStringLiteral("..")))
        return QStringLiteral("its part file names a parent folder");
    // A part lies directly in the download folder, or in the folders of a received tree:
    // '/'-separated, no empty or "." part, no backslash or colon, no deeper than a tree goes.
    if (part.contains(QLatin1Char('\\')) || part.contains(QLatin1Char(':')) ||
        components.contains(QString()) || components.contains(QStringLiteral(".")) ||
        components.size() > tree_paths::MAX_PARTS)
        return QStringLiteral("its part file is not inside the download folder");
    // The second test refuses a bare suffix: ".part" and "a/.part" have no file name in front of
    // it.
    if (!part.endsWith(PART_SUFFIX) || components.last() == PART_SUFFIX)
        return QStringLiteral("its part file does not end in .part");
    const QString base = QDir(download_folder).absolutePath();
    QString folder = base;
    // Walks every component but the last: for "a/b/c.part" it looks at "a" and then "a/b" below
    // the base. Afterwards `folder` is the one the part lies in, which the checks below rely on.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        folder += QLatin1Char('/') + components[i];
        const QFileInfo step(folder);
        // exists() follows links and is false for one whose target is missing, so isSymLink() is
        // asked as well. A step that is not there at all is no problem.
        if (step.exists() || step.isSymLink()) {
            if (!tree_folders::is_plain_folder(folder))
                return QStringLiteral("its part file lies in a folder that is a link or no folder");
        }
    }
    const QFileInfo info(part_path(download_folder, part));
    if (info.isSymLink())
        return QStringLiteral("its part file is a symbolic link");
    if (info.exists() && !info.isFile())
        return QStringLiteral("its part file is not a regular file");
    // The folder itself may be reached through a link; the part must still be in it, where
    // the record says.
    if (info.exists() &&
        QFileInfo(info.canonicalFilePath()).absolutePath() != QFileInfo(folder).canonicalFilePath())
        return QStringLiteral("its part file is not inside the download folder");
    const QString inside = QFileInfo(folder).canonicalFilePath();
    const QString root = QFileInfo(base).canonicalFilePath();
    // The added slash keeps a sibling from passing as a subfolder: "/data2" starts with "/data"
    // but not with "/data/".
    if (info.exists() && inside != root && !inside.startsWith(root + QLatin1Char('/')))
        return QStringLiteral("its part file is not inside the download folder");
    return QString();
}

// file_of() hashes this output, so a change to the fields, their spelling or the version also
// changes the file names, and load() would then refuse the records already on disk.
QByteArray encode_resume_record(const ResumeRecord &record)
{
    QJsonObject object;
    object.insert(QStringLiteral("version"), ResumeRecords::VERSION);
    object.insert(QStringLiteral("peer"), QString::fromLatin1(record.key.peer.toHex()));
    object.insert(QStringLiteral("path"), record.key.path);
    object.insert(QStringLiteral("size"), QString::number(record.key.size));
    object.insert(QStringLiteral("mtime_ms"), QString::number(record.key.mtime_ms));
    object.insert(QStringLiteral("written"), QString::number(record.written));
    object.insert(QStringLiteral("part"), record.part);
    object.insert(QStringLiteral("saved_ms"), QString::number(record.saved_ms));
    // Left out when 0, which the decoder reads back as no tree.
    if (record.tree != 0)
        object.insert(QStringLiteral("tree"), QString::number(record.tree));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds the record field by field and gives up at the first one that fails, so a caller gets a
// fully checked record or nothing. The part is judged last, since that check goes to the disk.
std::optional<ResumeRecord> decode_resume_record(const QByteArray &bytes,
                                                 const QString &download_folder, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject())
        return fail(QStringLiteral("it is not a valid record"));
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    if (!version.isDouble())
        return fail(QStringLiteral("it is not a valid record"));
    if (version.toDouble() != ResumeRecords::VERSION)
        return fail(QStringLiteral("its version %1 is not known").arg(version.toDouble()));

    ResumeRecord record;
    const QJsonValue peer = object.value(QStringLiteral("peer"));
    const QByteArray peer_hex = peer.toString().toLatin1();
    record.key.peer = QByteArray::fromHex(peer_hex);
    // fromHex() skips characters that are not hex digits instead of failing. Encoding the result
    // again and comparing exposes them: 32 characters with one "zz" pair among them decode to 15
    // bytes, which give back only 30.
    if (!peer.isString() || peer_hex.size() != static_cast<int>(2 * extension::INSTANCE_BYTES) ||
        record.key.peer.toHex() != peer_hex.toLower())
        return fail(QStringLiteral("its peer id is not valid"));
    const QJsonValue path = object.value(QStringLiteral("path"));
    // The limit counts UTF-8 bytes, not QString's 16-bit units.
    if (!path.isString() || path.toString().isEmpty() || path.toString().toUtf8().size() > 65535)
        return fail(QStringLiteral("its announced path is not valid"));
    record.key.path = path.toString();
    const auto size = unsigned_field(object, QStringLiteral("size"));
    const auto mtime = signed_field(object, QStringLiteral("mtime_ms"));
    const auto written = unsigned_field(object, QStringLiteral("written"));
    const auto saved = signed_field(object, QStringLiteral("saved_ms"));
    if (!size || !mtime || !written || !saved)
        return fail(QStringLiteral("it is not a valid record"));
    // progress() caps what it stores at the file's size, so a larger number did not come from
    // there.
    if (*written > *size)
        return fail(QStringLiteral("it holds more bytes than the file has"));
    if (!extension::plausible_mtime(*mtime))
        return fail(QStringLiteral("its modification time is not plausible"));
    record.key.size = *size;
    record.key.mtime_ms = *mtime;
    record.written = *written;
    record.saved_ms = *saved;
    const QJsonValue part = object.value(QStringLiteral("part"));
    if (!part.isString())
        return fail(QStringLiteral("it is not a valid record"));
    const QString problem = part_name_problem(part.toString(), download_folder);
    if (!problem.isEmpty())
        return fail(problem);
    record.part = part.toString();
    if (object.contains(QStringLiteral("tree"))) {
        bool ok = false;
        record.tree = object.value(QStringLiteral("tree")).toString().toUInt(&ok);
        // A file of a tree lies in a folder, so its part has to contain a '/'. A "tree" that is no
        // string reads as empty text and fails the conversion.
        if (!ok || !record.part.contains(QLatin1Char('/')))
            return fail(QStringLiteral("its tree is not valid"));
    }
    return record;
}

// At least one record is allowed: with a bound of 0, trim_locked() would drop each entry as soon
// as it was added.
ResumeRecords::ResumeRecords(const QString &folder, std::size_t max_records)
    : dir(folder), max_records(std::max<std::size_t>(1, max_records))
{
}

QString ResumeRecords::default_folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/partials");
}

QString ResumeRecords::file_of(const ResumeRecord &record) const
{
    // One file per key and part: a record that moved on to a new part never shares a name
    // with the one it replaces.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The byte count, the save time and the tree are left at 0, so the name stays the same while a
    // part grows and each save replaces the file before it.
    hash.addData(encode_resume_record(ResumeRecord{record.key, 0, record.part, 0}));
    return QDir(dir).filePath(QString::fromLatin1(hash.result().toHex().left(32)) + RECORD_SUFFIX);
}

// Builds the new index without the lock, swaps it in as a whole and deletes the refused files
// last. Whatever the index held before is replaced.
std::size_t ResumeRecords::load(const QString &download_folder)
{
    QDir folder(dir);
    const QFileInfoList files = folder.entryInfoList({QStringLiteral("*") + RECORD_SUFFIX},
                                                     QDir::Files | QDir::System | QDir::Hidden |
                                                         QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                                     QDir::Name);
    std::map<ResumeKey, Entry> loaded;
    std::vector<QString> doomed;
    const auto ignore = [&doomed](const QFileInfo &file, const QString &why) {
        console_line(QStringLiteral("FILE RECEIVE: Resume record %1 ignored and removed: %2")
                         .arg(console_escaped(file.fileName()), why));
        doomed.push_back(file.absoluteFilePath());
    };
    for (const QFileInfo &file : files) {
        if (file.size() > MAX_RECORD_BYTES) {
            ignore(file, QStringLiteral("it is not a valid record"));
            continue;
        }
        QFile in(file.absoluteFilePath());
        if (!in.open(QIODevice::ReadOnly)) {
            ignore(file, in.errorString());
            continue;
        }
        QString error;
        // The read is bounded too, in case the file has grown since the folder was listed.
        auto record = decode_resume_record(in.read(MAX_RECORD_BYTES), download_folder, &error);
        if (!record) {
            ignore(file, error);
            continue;
        }
        // Later removals work out the name with file_of(). A record under another name, such as a
        // copy made by hand, would never be found by them and would come back with each load.
        if (file.fileName() != QFileInfo(file_of(*record)).fileName()) {
            ignore(file, QStringLiteral("its file name does not match what it holds"));
            continue;
        }
        // The save clock starts now and the saved count is what the record holds, so the next save
        // is due by time or bytes counted from this load.
        Entry entry{*record, clock_ms(), record->written, true};
        auto [at, fresh] = loaded.try_emplace(record->key, entry);
        // Two files can share a key only when their parts differ, since the part goes into the
        // name. With equal save times the one listed first stays.
        if (!fresh) {
            // Two records of one file: the newer one counts.
            const bool newer = record->saved_ms > at->second.record.saved_ms;
            doomed.push_back(newer ? file_of(at->second.record) : file.absoluteFilePath());
            if (newer)
                at->second = entry;
        }
    }
    // Symbolic links among the records are not followed, only removed.
    for (const QFileInfo &link :
         folder.entryInfoList({QStringLiteral("*") + RECORD_SUFFIX},
                              QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (link.isSymLink())
            ignore(link, QStringLiteral("it is a symbolic link"));
    }
    QStringList trimmed;
    std::size_t kept = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        entries = std::move(loaded);
        trimmed = trim_locked();
        kept = entries.size();
    }
    for (const QString &file : doomed)
        QFile::remove(file);
    for (const QString &file : trimmed)
        QFile::remove(file);
    return kept;
}

// Goes through the whole index, as the key does not hold the tree. The peer is compared as well,
// so an equal id from another peer does not match; any file of the tree will do, and the first in
// key order is returned.
QString ResumeRecords::part_in_tree(const QByteArray &peer, std::uint32_t tree) const
{
    if (tree == 0)
        return QString();
    std::lock_guard<std::mutex> guard(lock);
    for (const auto &[key, entry] : entries) {
        if (key.peer == peer && entry.record.tree == tree)
            return entry.record.part;
    }
    return QString();
}

std::optional<ResumeRecord> ResumeRecords::find(const ResumeKey &key) const
{
    if (!extension::plausible_mtime(key.mtime_ms))
        return std::nullopt;
    std::lock_guard<std::mutex> guard(lock);
    const auto at = entries.find(key);
    if (at == entries.end())
        return std::nullopt;
    // A copy, so the caller can use it after the lock is released, whatever happens to the entry.
    return at->second.record;
}

bool ResumeRecords::write_file(const ResumeRecord &record, QString *error, bool sync) const
{
    make_private_folder(dir);
    if (!sync) {
        // Written beside it and renamed over it: a kill leaves the old record or the new one.
        const QString target = file_of(record);
        const QString temp = target + QStringLiteral(".new");
        QFile out(temp);
        // The bytes have to be handed to the system before the rename; otherwise a failed write
        // could replace a good record. flush() empties Qt's buffer but does not force the data to
        // the disk.
        const bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                             out.write(encode_resume_record(record)) >= 0 && out.flush();
        // Closed before the rename, since Windows may refuse to rename a file that is open.
        out.close();
        std::error_code failure;
        if (written)
            std::filesystem::rename(std::filesystem::path(temp.toStdU16String()),
                                    std::filesystem::path(target.toStdU16String()), failure);
        if (written && !failure)
            return true;
        QFile::remove(temp);
        if (error)
            *error = written ? QString::fromStdString(failure.message()) : out.errorString();
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place in commit(). When an earlier step
    // fails, the old record stays as it was.
    QSaveFile out(file_of(record));
    if (!out.open(QIODevice::WriteOnly) || out.write(encode_resume_record(record)) < 0 ||
        !out.commit()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}

bool ResumeRecords::save(ResumeRecord record, QString *error)
{
    record.saved_ms = QDateTime::currentMSecsSinceEpoch();
    QStringList stale;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Creates an empty entry for a new key; its empty part is how the next test tells it from
        // one that is being replaced.
        Entry &entry = entries[record.key];
        // Another part means another file name, so writing the new record would not overwrite the
        // old file; it has to be deleted by name.
        if (!entry.record.part.isEmpty() && entry.record.part != record.part)
            stale << file_of(entry.record);
        entry.record = record;
        entry.saved_clock = clock_ms();
        entry.saved_written = record.written;
        entry.on_disk = true;
        // Has to come after the last use of `entry`: the trimming may erase the very element it
        // refers to.
        stale << trim_locked();
    }
    for (const QString &file : stale)
        QFile::remove(file);
    return write_file(record, error);
}

void ResumeRecords::begin(ResumeRecord record)
{
    record.saved_ms = QDateTime::currentMSecsSinceEpoch();
    QStringList stale;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry &entry = entries[record.key];
        if (entry.on_disk && entry.record.part != record.part)
            stale << file_of(entry.record);
        // on_disk is false, so the first progress() is not skipped as unchanged although its count
        // may equal the one set here, for example 0 and 0.
        entry = Entry{record, clock_ms(), record.written, false};
        // May name files that were never written; removing a missing file only returns false.
        stale << trim_locked();
    }
    for (const QString &file : stale)
        QFile::remove(file);
}

// Decides and updates the entry under the lock, then writes a copy without it. False covers an
// unknown key, a save that is not due, a failed write and a record that went away meanwhile.
bool ResumeRecords::progress(const ResumeKey &key, std::uint64_t written, bool now, bool sync)
{
    ResumeRecord record;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto at = entries.find(key);
        if (at == entries.end())
            return false;
        Entry &entry = at->second;
        const std::int64_t clock = clock_ms();
        // Either distance is enough. After a save at 0 bytes, reaching 67108864 bytes (64 MiB) is
        // due even within the same second, while a slow transfer is saved once 1000 ms have
        // passed.
        const bool due = now || clock - entry.saved_clock >= SAVE_INTERVAL_MS ||
                         written >= entry.saved_written + SAVE_INTERVAL_BYTES;
        // An unchanged count is not written again, not even with `now`, unless the record has yet
        // to reach the disk.
        if (!due || (written == entry.saved_written && entry.on_disk))
            return false;
        // Capped because decode_resume_record() refuses a record with more bytes than its file
        // has.
        entry.record.written = std::min(written, key.size);
        entry.record.saved_ms = QDateTime::currentMSecsSinceEpoch();
        entry.saved_clock = clock;
        entry.saved_written = written;
        entry.on_disk = true;
        record = entry.record;
    }
    if (!write_file(record, nullptr, sync))
        return false;
    // Removed (a cancel) or moved to another part while the file was being written: the file
    // just written must not bring the record back. A newer save of the same part wrote the
    // same file and stays.
    bool gone = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto at = entries.find(key);
        gone = at == entries.end() || at->second.record.part != record.part;
    }
    if (gone)
        QFile::remove(file_of(record));
    return !gone;
}

void ResumeRecords::remove(const ResumeKey &key)
{
    QString file;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto at = entries.find(key);
        if (at == entries.end())
            return;
        // Worked out before the erase, which invalidates `at` and the record the name comes from.
        file = file_of(at->second.record);
        entries.erase(at);
    }
    QFile::remove(file);
}

std::size_t ResumeRecords::size() const
{
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

// Only takes entries out of the index; the caller deletes the returned files once it has released
// the lock.
QStringList ResumeRecords::trim_locked()
{
    QStringList files;
    if (entries.size() <= max_records)
        return files;
    std::vector<std::pair<std::int64_t, ResumeKey>> by_age;
    by_age.reserve(entries.size());
    for (const auto &[key, entry] : entries)
        by_age.emplace_back(entry.record.saved_ms, key);
    const std::size_t excess = entries.size() - max_records;
    // Only the oldest `excess` entries are put in order: with 4002 entries and a bound of 4000,
    // the first two. Equal save times are decided by the key.
    std::partial_sort(by_age.begin(), by_age.begin() + std::ptrdiff_t(excess), by_age.end());
    for (std::size_t i = 0; i < excess; ++i) {
        // by_age holds copies of the keys, so erasing one entry leaves the remaining look-ups
        // valid.
        const auto at = entries.find(by_age[i].second);
        files << file_of(at->second.record);
        entries.erase(at);
    }
    return files;
}
