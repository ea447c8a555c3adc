/*
 * Reopens a partial file so that a transfer can go on from a known offset. open_regular gets a
 * descriptor for a plain file by its platform's own means, and open_part wraps it in a QFile and
 * cuts it to the offset. The caller then runs hash_prefix, which reads the kept bytes back into
 * the hash and leaves the file where new data is to be appended. Failures come back as text, not
 * as exceptions.
 */
#include "transfer/part_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QDir>

#include "net/socket_layer.h"
#include "transfer/exclusive_file.h"
#include "transfer/sha256.h"

namespace {

#ifdef _WIN32

// OPEN_EXISTING with FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and refused.
int open_regular(const QString &path, QString &error)
{
    const std::wstring native = extended_length_path(path).toStdWString();
    // FILE_SHARE_READ alone: while the part is open here, other programs can read it but not open
    // it for writing or delete it.
    HANDLE handle =
        CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = QString::fromStdString(net::system_error_text(static_cast<int>(GetLastError())));
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle, not of the path, so the answer holds for the very file that will
    // be written even if the name is replaced meanwhile.
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(handle);
        error = QStringLiteral("the part is not a plain file");
        return -1;
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both. Only on
    // failure must the handle be closed here.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        error = QString::fromLocal8Bit(std::strerror(errno));
    }
    return fd;
}

void close_fd(int fd)
{
    ::_close(fd);
}

#else

int open_regular(const QString &path, QString &error)
{
    // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link; links among the
    // folders above it are still followed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? QStringLiteral("the part is a symbolic link")
                               : QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = QStringLiteral("the part is not a plain file");
        return -1;
    }
    return fd;
}

void close_fd(int fd)
{
    ::close(fd);
}

#endif

} // namespace

QString part_path(const QString &folder, const QString &part)
{
    return QDir(folder).absolutePath() + QLatin1Char('/') + part;
}

PartFile open_part(const QString &folder, const QString &part, std::uint64_t offset)
{
    PartFile result;
    result.path = part_path(folder, part);
    const int fd = open_regular(result.path, result.error);
    if (fd < 0)
        return result;
    auto file = std::make_unique<QFile>(result.path);
    // With AutoCloseHandle the QFile closes the descriptor, so the later error returns need no
    // cleanup. If this open fails, the descriptor is still ours to close.
    if (!file->open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        close_fd(fd);
        result.error = file->errorString();
        return result;
    }
    const qint64 at = static_cast<qint64>(offset);
    if (file->size() < at) {
        result.error = QStringLiteral("the part holds fewer bytes than expected");
        return result;
    }
    // With an offset of 100, a part of 130 bytes is cut to 100, and one of exactly 100 is left
    // alone. A shorter one was refused above, as going on at 100 would leave a gap.
    if ((file->size() > at && !file->resize(at)) || !file->seek(0)) {
        result.error = file->errorString();
        return result;
    }
    result.file = std::move(file);
    return result;
}

QString hash_prefix(QFile &file, std::uint64_t bytes, Sha256 &hash, const std::atomic<bool> *stop)
{
    if (!file.seek(0))
        return file.errorString();
    std::vector<char> buffer(1 << 20);
    std::uint64_t left = bytes;
    while (left > 0) {
        // Checked before each read, so a stop waits for at most one read of 1 MiB. After any
        // failure the hash may already hold some of the bytes and does not stand for the prefix.
        if (stop && *stop)
            return QStringLiteral("stopped");
        const qint64 got = file.read(
            buffer.data(), static_cast<qint64>(std::min<std::uint64_t>(left, buffer.size())));
        if (got < 0)
            return file.errorString();
        // A read of 0 is the end of the file; without this return the loop would never finish.
        if (got == 0)
            return QStringLiteral("the part holds fewer bytes than expected");
        hash.update(buffer.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    return file.seek(static_cast<qint64>(bytes)) ? QString() : file.errorString();
}
