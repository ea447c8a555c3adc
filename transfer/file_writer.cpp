#include "transfer/file_writer.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <QDir>
#include <QFileInfo>

#include "transfer/disk_space.h"
#include "transfer/part_file.h"
#include "transfer/receive_names.h"
#include "transfer/sha256.h"

namespace {

const QString REMOVED = QStringLiteral("the file was removed while it was received");

// Renames `part` to `name` in its folder, or to the first free "{base}_{c}{ext}". A rename
// onto an existing name fails (QFile::rename never replaces, and uses the system's
// no-replace rename where there is one), and the next name is tried. Returns the new path,
// or empty with `error` set.
QString rename_to_free_name(const QString &part, const QString &name, QString &error)
{
    const QString prefix = QFileInfo(part).absolutePath() + QLatin1Char('/');
    // Far more than a folder holds of one name; a bound all the same.
    constexpr std::uint64_t MAX_TRIES = 100000;
    for (std::uint64_t c = 0; c < MAX_TRIES; ++c) {
        const QString target = prefix + receive_names::candidate(name, c);
        QFile file(part);
        if (file.rename(target))
            return target;
        // Taken (also by a dangling link): the next name. Anything else is the system's.
        if (!QFileInfo(target).exists() && !QFileInfo(target).isSymLink()) {
            error = file.errorString();
            return QString();
        }
    }
    error = QStringLiteral("no free name for %1").arg(name);
    return QString();
}

} // namespace

bool still_at_path(const QFile &file, const QString &path)
{
    const int fd = file.handle();
    if (fd < 0)
        return true;
#ifdef _WIN32
    // Our own handle does not let the file be deleted (no FILE_SHARE_DELETE); the link count
    // and the name's presence are checked all the same.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return true;
    return info.nNumberOfLinks > 0 && QFileInfo::exists(path);
#else
    struct stat open_file {};
    if (::fstat(fd, &open_file) != 0)
        return true;
    if (open_file.st_nlink == 0)
        return false;
    struct stat named {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &named) != 0)
        return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
#endif
}

FileWriter::FileWriter(std::int64_t backlog_limit, QObject *parent)
    : QThread(parent), queued_bytes(std::make_shared<WriteBacklog>(backlog_limit))
{
}

FileWriter::~FileWriter()
{
    stop();
    wait();
}

void FileWriter::push(Job job)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        if (job.kind == Job::Write) {
            queued_bytes->add(job.data.size());
            ++queued_writes;
        }
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
    // A chunk that waits in write_here for the chunks before it now queues behind this job.
    idle.notify_all();
}

void FileWriter::open(int transfer_id, std::unique_ptr<QFile> file, const QString &path)
{
    Job job;
    job.kind = Job::Open;
    job.id = transfer_id;
    job.file = std::move(file);
    job.path = path;
    push(std::move(job));
}

void FileWriter::open_part(int transfer_id, std::unique_ptr<QFile> file, const QString &path,
                           const QString &final_name, std::uint64_t offset,
                           std::shared_ptr<ResumeRecords> records, std::optional<ResumeKey> key)
{
    if (offset > 0) {
        std::lock_guard<std::mutex> guard(lock);
        committed[transfer_id] = offset;
    }
    Job job;
    job.offset = offset;
    job.records = std::move(records);
    job.key = std::move(key);
    job.kind = Job::Open;
    job.id = transfer_id;
    job.file = std::move(file);
    job.path = path;
    job.final_name = final_name;
    job.part = true;
    push(std::move(job));
}

void FileWriter::check_prefix(int transfer_id, const extension::Digest &expected)
{
    Job job;
    job.kind = Job::Prefix;
    job.id = transfer_id;
    job.expected = expected;
    push(std::move(job));
}

void FileWriter::finish_part(int transfer_id, const extension::Digest &expected, bool complete)
{
    Job job;
    job.kind = Job::Finish;
    job.id = transfer_id;
    job.part = true;
    job.expected = expected;
    job.complete = complete;
    push(std::move(job));
}

void FileWriter::write(int transfer_id, const QByteArray &data)
{
    Job job;
    job.id = transfer_id;
    job.data = data;
    push(std::move(job));
}

void FileWriter::write_here(int transfer_id, const QByteArray &data)
{
    {
        std::unique_lock<std::mutex> guard(lock);
        // Chunks that this thread is still writing are waited for (at most the backlog: the
        // disk's time). Queued behind them, each later chunk would find the thread busy with
        // the one before and be queued in turn.
        ++waiting_here;
        idle.wait(guard, [this] {
            const bool only_chunks = (!busy || writing) && jobs.size() == queued_writes;
            return stopping || held || !only_chunks || (!busy && jobs.empty());
        });
        --waiting_here;
        if (stopping)
            return;
        if (held || busy || !jobs.empty()) {
            guard.unlock();
            write(transfer_id, data);
            return;
        }
        busy = true;
        const auto found = files.find(transfer_id);
        if (found != files.end() && found->second.error.isEmpty())
            committed[transfer_id] += static_cast<std::uint64_t>(data.size());
    }
    const auto found = files.find(transfer_id);
    if (found != files.end() && found->second.error.isEmpty())
        append(transfer_id, found->second, data);
    bool wanted = false;
    bool others = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        busy = false;
        // This thread sleeps through chunks written here unless something waits for it.
        wanted = stopping || !jobs.empty();
        others = waiting_here > 0;
    }
    if (wanted)
        wake.notify_one();
    if (others)
        idle.notify_all();
}

void FileWriter::finish(int transfer_id)
{
    Job job;
    job.kind = Job::Finish;
    job.id = transfer_id;
    push(std::move(job));
}

void FileWriter::close_when_written(int transfer_id)
{
    Job job;
    job.kind = Job::Close;
    job.id = transfer_id;
    push(std::move(job));
}

std::uint64_t FileWriter::discard(int transfer_id, bool remove_part, bool remove_if_empty)
{
    std::uint64_t kept = 0;
    std::int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->id == transfer_id && (it->kind == Job::Write || it->kind == Job::Finish)) {
                dropped += it->data.size();
                if (it->kind == Job::Write)
                    --queued_writes;
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
        const auto found = committed.find(transfer_id);
        if (found != committed.end())
            kept = found->second;
        if (!stopping) {
            Job close;
            close.kind = Job::Close;
            close.id = transfer_id;
            close.remove = remove_part;
            close.remove_if_empty = remove_if_empty;
            jobs.push_back(std::move(close));
        }
    }
    if (dropped > 0)
        queued_bytes->remove(dropped);
    wake.notify_one();
    idle.notify_all();
    return kept;
}

void FileWriter::stop()
{
    listener_calls->close();
    std::deque<Job> dropped;
    std::int64_t bytes = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        dropped.swap(jobs);
        queued_writes = 0;
        for (const Job &job : dropped)
            bytes += job.data.size();
    }
    if (bytes > 0)
        queued_bytes->remove(bytes);
    wake.notify_one();
    idle.notify_all();
    // The files of the dropped jobs close here; those already open close as the thread ends.
}

void FileWriter::hold(bool hold_writes)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        held = hold_writes;
    }
    wake.notify_one();
    idle.notify_all();
}

void FileWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping || (!held && !busy && !jobs.empty()); });
            if (stopping)
                break;
            busy = true;
            job = std::move(jobs.front());
            jobs.pop_front();
            writing = job.kind == Job::Write;
            if (writing)
                --queued_writes;
            if (job.kind == Job::Write) {
                const auto found = files.find(job.id);
                if (found != files.end() && found->second.error.isEmpty())
                    committed[job.id] += static_cast<std::uint64_t>(job.data.size());
            }
        }
        perform(job);
        if (job.kind == Job::Write)
            queued_bytes->remove(job.data.size());
        bool waited = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            busy = false;
            writing = false;
            waited = waiting_here > 0;
        }
        if (waited)
            idle.notify_all();
    }
    // A chunk still being written on a listener's thread uses the files and this object.
    listener_calls->close_and_wait();
    // Whatever is still open is closed as it stands; a part keeps its record for a resume.
    for (auto &[id, target] : files)
        if (target.records && target.key && target.error.isEmpty())
            target.records->progress(*target.key, target.written, true);
    files.clear();
}

void FileWriter::perform(Job &job)
{
    switch (job.kind) {
    case Job::Open: {
        File &target = files[job.id];
        target.file = std::move(job.file);
        target.path = job.path;
        if (job.part) {
            target.hash.emplace();
            target.final_name = job.final_name;
        }
        target.written = job.offset;
        target.records = std::move(job.records);
        target.key = std::move(job.key);
        // On disk before the first byte lands in the part: a receive that ends at once, even
        // by a kill, still leaves the record that a resume needs. Here, not on the window's
        // thread, which never waits for the disk.
        if (target.records && target.key)
            target.records->progress(*target.key, target.written, true, false);
        if (job.offset > 0 && target.hash) {
            // The kept bytes are read back at disk speed, here and not on the window's thread;
            // the sender reads its own first bytes meanwhile. Chunks wait in the backlog.
            target.awaiting_prefix = true;
            Sha256 kept;
            target.error = hash_prefix(*target.file, job.offset, kept);
            target.hash.emplace(std::move(kept));
            if (!target.error.isEmpty()) {
                close(target, false);
                emit prefix_mismatch(job.id, target.error);
            }
        }
        break;
    }
    case Job::Prefix: {
        const auto found = files.find(job.id);
        if (found == files.end() || !found->second.error.isEmpty() || !found->second.hash)
            break;
        File &target = found->second;
        target.awaiting_prefix = false;
        if (target.hash->so_far() != job.expected) {
            target.error = QStringLiteral("the part held here is not the beginning of this file");
            close(target, false);
            emit prefix_mismatch(job.id, target.error);
        }
        break;
    }
    case Job::Write: {
        const auto found = files.find(job.id);
        if (found != files.end() && found->second.error.isEmpty())
            append(job.id, found->second, job.data);
        break;
    }
    case Job::Finish: {
        const auto found = files.find(job.id);
        if (found == files.end())
            break;
        if (job.part && found->second.hash) {
            finish_part_file(job.id, found->second, job);
            files.erase(found);
            std::lock_guard<std::mutex> guard(lock);
            committed.erase(job.id);
            break;
        }
        QString error = found->second.error;
        if (error.isEmpty())
            error = close(found->second, true);
        files.erase(found);
        {
            std::lock_guard<std::mutex> guard(lock);
            committed.erase(job.id);
        }
        emit finished(job.id, error);
        break;
    }
    case Job::Close: {
        const auto found = files.find(job.id);
        if (found != files.end()) {
            File &target = found->second;
            // Ended without its end: how far the part got is what a resume goes on from.
            if (target.records && target.key && !job.remove)
                target.records->progress(*target.key, target.written, true);
            // Only a name with nothing in it, and still ours: it goes.
            const bool remove_empty = job.remove_if_empty && target.error.isEmpty() &&
                                      target.file->size() == 0 &&
                                      still_at_path(*target.file, target.path);
            if (target.error.isEmpty())
                close(target, false);
            // Cancelled by a user: nothing is kept. Removed here, after the last write.
            if ((job.remove && target.hash) || remove_empty) {
                QFile::remove(target.path);
                if (target.records && target.key)
                    target.records->remove(*target.key);
            }
            files.erase(found);
        }
        std::lock_guard<std::mutex> guard(lock);
        committed.erase(job.id);
        break;
    }
    }
}

void FileWriter::finish_part_file(int id, File &target, const Job &job)
{
    QString error = target.error;
    if (error.isEmpty())
        error = close(target, true);
    // A part that could not be written or closed, or was removed, stays as it is.
    if (!error.isEmpty()) {
        emit part_finished(id, error, QByteArray(), false, target.path);
        return;
    }
    const extension::Digest digest = target.hash->finish();
    const QByteArray digest_bytes(reinterpret_cast<const char *>(digest.data()),
                                  static_cast<qsizetype>(digest.size()));
    if (!job.complete || digest != job.expected) {
        QFile::remove(target.path);
        emit part_finished(id, QString(), digest_bytes, false, target.path);
        return;
    }
    const QString final_path = rename_to_free_name(target.path, target.final_name, error);
    emit part_finished(id, error, digest_bytes, error.isEmpty(),
                       error.isEmpty() ? final_path : target.path);
}

void FileWriter::append(int id, File &target, const QByteArray &in)
{
    if (target.awaiting_prefix) {
        // A sender that streams before its prefix's digest: nothing is appended unchecked.
        target.error = QStringLiteral("chunks came before the digest of the part's beginning");
        close(target, false);
        emit write_failed(id, target.error);
        return;
    }
    QByteArray data = in;
    std::int64_t damage = damage_from.load();
    if (damage >= 0 && !data.isEmpty() && target.written >= std::uint64_t(damage) &&
        damage_from.compare_exchange_strong(damage, -1))
        data[0] = char(~data[0]);
    // Hashed beside the write (a large file's chunks, on the digest's own thread); a failed
    // write leaves a digest that nobody asks for.
    if (target.hash)
        target.hash->add(data);
    QFile &file = *target.file;
    // A short write (a disk filling up within the chunk) leaves no error behind; writing the
    // rest again meets the system's own error, so that it can be named.
    qint64 written = 0;
    int code = 0;
    while (written < data.size()) {
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0) {
            code = n < 0 ? errno : 0;
            break;
        }
        written += n;
    }
    if (written == data.size()) {
        if (target.hash)
            target.hash->written();
        target.written += static_cast<std::uint64_t>(data.size());
        // Throttled by the store: a disk write about once a second at most.
        if (target.records && target.key)
            target.records->progress(*target.key, target.written);
        return;
    }
    target.error = file.errorString();
    if (target.error.isEmpty())
        target.error = QStringLiteral("Write failed");
    // Cut short by a full disk, the file is of no use and holds the room that the next one
    // needs: it goes, unless its name has come to belong to another file meanwhile.
    const bool remove = disk_space::full(file, code) && still_at_path(file, target.path);
    file.close();
    if (remove && QFile::remove(target.path))
        target.error = disk_space::removed_reason(target.error);
    emit write_failed(id, target.error);
}

QString FileWriter::close(File &target, bool check)
{
    QFile &file = *target.file;
    bool ok = file.flush();
    // Asked before the descriptor goes: once closed, a removed file can no longer be told
    // from a replaced one.
    const bool there = !check || still_at_path(file, target.path);
    file.close();
    ok = ok && file.error() == QFileDevice::NoError;
    if (!ok)
        return file.errorString().isEmpty() ? QStringLiteral("Close failed") : file.errorString();
    return there ? QString() : REMOVED;
}
