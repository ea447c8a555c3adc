/*
 * Creates a new file under the first free name in a folder and returns it open for writing. Each
 * candidate name is tried by creating it at once, and a name already taken moves the loop on to
 * the next, while other failures are thrown. On Windows the paths are first rewritten to the
 * extended-length form, and the new file is marked as downloaded while it is still empty. The
 * caller gets ownership of the open file together with the path that was really used.
 */
#include "transfer/exclusive_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <QDir>
#include <QStringList>

#include "common/console.h"
#include "net/socket_layer.h"
#include "transfer/receive_names.h"

namespace {

// Taken tells the caller to try another name; other failures leave try_create() as exceptions, so
// the loop cannot go round forever on a folder that refuses files.
enum class Outcome { Created, Taken };

#ifdef _WIN32

// CREATE_NEW fails on any existing entry; FILE_FLAG_OPEN_REPARSE_POINT keeps a planted
// link from being followed.
Outcome try_create(const QString &path, int &fd)
{
    const std::wstring native = extended_length_path(path).toStdWString();
    // Sharing for reading alone lets other programs look at the file while it is received, but not
    // write to it or delete it.
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
            return Outcome::Taken;
        throw std::runtime_error(net::system_error_text(static_cast<int>(code)));
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both. The
    // handle is closed separately just on the failure path below.
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        throw std::runtime_error(std::strerror(errno));
    }
    return Outcome::Created;
}

#else

Outcome try_create(const QString &path, int &fd)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL with O_CREAT fails with EEXIST on a symbolic link too, even one that points nowhere.
    // The mode 0666 is narrowed by the process's umask.
    fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0)
        return Outcome::Created;
    if (errno == EEXIST)
        return Outcome::Taken;
    throw std::runtime_error(std::strerror(errno));
}

#endif

} // namespace

QString extended_length_path(const QString &path)
{
    QString native = path;
    native.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // Already extended or a device path: a second prefix would make it invalid.
    if (native.startsWith(QLatin1String("\\\\?\\")) || native.startsWith(QLatin1String("\\\\.\\")))
        return native;
    QString prefix;
    QStringList parts;
    // The backslash after the colon is required, as "C:name" is relative to the drive's current
    // folder and cannot take the prefix.
    if (native.size() >= 3 && native[0].isLetter() && native[1] == QLatin1Char(':') &&
        native[2] == QLatin1Char('\\')) {
        prefix = QLatin1String("\\\\?\\") + native.left(2); // "\\?\C:"
        parts = native.mid(3).split(QLatin1Char('\\'));
    } else if (native.startsWith(QLatin1String("\\\\")) && native.size() > 2) {
        // "\\server\share\a" splits into "server", "share" and "a"; the first two go into the
        // prefix and the rest is cleaned up below, so ".." cannot climb above the share.
        parts = native.mid(2).split(QLatin1Char('\\'));
        if (parts.size() < 2 || parts[0].isEmpty() || parts[1].isEmpty())
            return native; // not \\server\share
        prefix = QLatin1String("\\\\?\\UNC\\") + parts[0] + QLatin1Char('\\') + parts[1];
        parts = parts.mid(2);
    } else {
        return native;
    }
    // The prefix turns off the system's own clean-up of the path, so it is done here: empty
    // parts and "." go, ".." takes the part before it (never the drive or the share).
    QStringList kept;
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    // "C:/a/./b/../c.txt" has by now become the parts "a" and "c.txt", which gives
    // "\\?\C:\a\c.txt".
    return prefix + QLatin1Char('\\') + kept.join(QLatin1Char('\\'));
}

QString mark_from_another_computer(const QString &path)
{
#ifdef _WIN32
    // A volume without named streams (FAT32, exFAT, Wine's view of a Unix folder) would take
    // "name:Zone.Identifier" for an error or, worse, for the name of a second file.
    const std::wstring file = extended_length_path(path).toStdWString();
    // Zero access rights are enough to ask about the volume, and OPEN_EXISTING keeps the probe
    // from creating anything.
    HANDLE probe = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return QString::fromStdString(net::system_error_text(static_cast<int>(GetLastError())));
    DWORD flags = 0;
    const bool known =
        GetVolumeInformationByHandleW(probe, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    // Saved before CloseHandle(), which may overwrite the thread's last error.
    const DWORD probe_error = GetLastError();
    CloseHandle(probe);
    if (!known)
        return QString::fromStdString(net::system_error_text(static_cast<int>(probe_error)));
    if (!(flags & FILE_NAMED_STREAMS))
        return QStringLiteral("the volume keeps no alternate data streams");
    const std::wstring stream =
        (extended_length_path(path) + QLatin1String(":Zone.Identifier")).toStdWString();
    // CREATE_ALWAYS replaces a mark that is already there, so marking a file twice leaves one
    // mark.
    HANDLE handle = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QString::fromStdString(net::system_error_text(static_cast<int>(GetLastError())));
    // Leaves out the literal's terminating null, which does not belong in the stream.
    const DWORD size = static_cast<DWORD>(sizeof ZONE_IDENTIFIER - 1);
    DWORD written = 0;
    const bool ok = WriteFile(handle, ZONE_IDENTIFIER, size, &written, nullptr) && written == size;
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!ok)
        return QString::fromStdString(net::system_error_text(static_cast<int>(code)));
#else
    (void)path;
#endif
    return {};
}

ExclusiveFile create_exclusive_file(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        throw std::runtime_error("No download folder");
    // Joined by hand: QDir::filePath() takes a name that starts with ':' for an absolute
    // (resource) path and would drop the folder.
    const QString prefix = QDir(folder).absolutePath() + QLatin1Char('/');
    // Ends by returning or throwing. With "a.txt" and "a_1.txt" present, the third pass creates
    // "a_2.txt".
    for (std::uint64_t c = 0;; ++c) {
        const QString path = prefix + receive_names::candidate(name, c);
        int fd = -1;
        if (try_create(path, fd) == Outcome::Taken)
            continue;
        auto file = std::make_unique<QFile>(path);
        // AutoCloseHandle passes the descriptor to the QFile, which closes it from then on; if
        // open() fails it is closed by hand below. Unbuffered writing lets a full disk show at the
        // write that meets it, not at a later flush.
        if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                        QFileDevice::AutoCloseHandle)) {
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            throw std::runtime_error(file->errorString().toStdString());
        }
        // A file that cannot be marked is still received, so the failure text goes to the console
        // and the loop returns normally.
        const QString unmarked = mark_from_another_computer(path);
        if (!unmarked.isEmpty())
            console_line(QStringLiteral("FILE RECEIVE: Could not mark %1 as coming from another "
                                        "computer: %2")
                             .arg(QDir::toNativeSeparators(path), unmarked));
        return {std::move(file), path};
    }
}
