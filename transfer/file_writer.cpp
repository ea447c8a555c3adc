#include "transfer/file_writer.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <QFileInfo>

#include "transfer/disk_space.h"

namespace {

const QString REMOVED = QStringLiteral("the file was removed while it was received");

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
        if (job.kind == Job::Write)
            queued_bytes->add(job.data.size());
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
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

void FileWriter::write(int transfer_id, const QByteArray &data)
{
    Job job;
    job.id = transfer_id;
    job.data = data;
    push(std::move(job));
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

std::uint64_t FileWriter::discard(int transfer_id, bool remove_if_empty)
{
    std::uint64_t kept = 0;
    std::int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->id == transfer_id && (it->kind == Job::Write || it->kind == Job::Finish)) {
                dropped += it->data.size();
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
            close.remove_if_empty = remove_if_empty;
            jobs.push_back(std::move(close));
        }
    }
    if (dropped > 0)
        queued_bytes->remove(dropped);
    wake.notify_one();
    return kept;
}

void FileWriter::stop()
{
    std::deque<Job> dropped;
    std::int64_t bytes = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        dropped.swap(jobs);
        for (const Job &job : dropped)
            bytes += job.data.size();
    }
    if (bytes > 0)
        queued_bytes->remove(bytes);
    wake.notify_one();
    // The files of the dropped jobs close here; those already open close as the thread ends.
}

void FileWriter::hold(bool hold_writes)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        held = hold_writes;
    }
    wake.notify_one();
}

void FileWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping || (!held && !jobs.empty()); });
            if (stopping)
                break;
            job = std::move(jobs.front());
            jobs.pop_front();
            if (job.kind == Job::Write) {
                const auto found = files.find(job.id);
                if (found != files.end() && found->second.error.isEmpty())
                    committed[job.id] += static_cast<std::uint64_t>(job.data.size());
            }
        }
        perform(job);
        if (job.kind == Job::Write)
            queued_bytes->remove(job.data.size());
    }
    // Whatever is still open is closed as it stands.
    files.clear();
}

void FileWriter::perform(Job &job)
{
    switch (job.kind) {
    case Job::Open: {
        File &target = files[job.id];
        target.file = std::move(job.file);
        target.path = job.path;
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
            // Only a name with nothing in it, and still ours: it goes.
            const bool remove = job.remove_if_empty && target.error.isEmpty() &&
                                target.file->size() == 0 &&
                                still_at_path(*target.file, target.path);
            if (target.error.isEmpty())
                close(target, false);
            if (remove)
                QFile::remove(target.path);
            files.erase(found);
        }
        std::lock_guard<std::mutex> guard(lock);
        committed.erase(job.id);
        break;
    }
    }
}

void FileWriter::append(int id, File &target, const QByteArray &data)
{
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
    if (written == data.size())
        return;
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
