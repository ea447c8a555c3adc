/*
 * Creates directories below a download folder one at a time and lets the create call itself tell
 * whether a name was free. Both entry points go through make_folder, which has one version per
 * platform and throws on any outcome but created or already there. For a tree's root an existing
 * name means trying the next one; for the levels below, it is accepted once is_plain_folder has
 * confirmed a real directory.
 */
#include "transfer/tree_folders.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "net/socket_layer.h"
#include "transfer/exclusive_file.h"
#include "transfer/receive_names.h"

namespace tree_folders {

namespace {

enum class Made { Created, Exists };

#ifdef _WIN32

Made make_folder(const QString &path)
{
    const std::wstring native = extended_length_path(path).toStdWString();
    if (CreateDirectoryW(native.c_str(), nullptr))
        return Made::Created;
    // Read directly after the failed call, since a later API call may overwrite the code.
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return Made::Exists;
    throw std::runtime_error(net::system_error_text(static_cast<int>(code)));
}

#else

Made make_folder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
        return Made::Created;
    // EEXIST is reported for whatever holds the name, a file or a dangling link included, so
    // Exists does not yet mean a folder.
    if (errno == EEXIST)
        return Made::Exists;
    throw std::runtime_error(std::strerror(errno));
}

#endif

QString root_candidate(const QString &name, int c)
{
    if (c == 0)
        return name;
    // The suffix's bytes come off the limit before the name is cut, so the number survives on a
    // long name: " (12)" takes 5 bytes and leaves MAX_NAME_BYTES - 5.
    const QString suffix = QStringLiteral(" (%1)").arg(c);
    return receive_names::cut_utf8(name, receive_names::MAX_NAME_BYTES -
                                             static_cast<int>(suffix.toUtf8().size())) +
           suffix;
}

// Far more than a folder holds of one name; a bound all the same.
constexpr int MAX_ROOT_TRIES = 10000;

} // namespace

bool is_plain_folder(const QString &path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(extended_length_path(path).toStdWString().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    struct stat info {};
    // lstat describes a link itself, where stat would describe its target, so a link to a
    // directory gives false here.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

QString make_root(const QString &download_folder, const QString &name)
{
    if (download_folder.isEmpty())
        throw std::runtime_error("No download folder");
    const QString prefix = QDir(download_folder).absolutePath() + QLatin1Char('/');
    for (int c = 0; c < MAX_ROOT_TRIES; ++c) {
        const QString candidate = root_candidate(name, c);
        // Only Exists leads to the next number; any other failure leaves the loop as an exception
        // from make_folder.
        if (make_folder(prefix + candidate) == Made::Created)
            return candidate;
    }
    throw std::runtime_error("no free folder name for " + name.toStdString());
}

QString make_folders(const QString &download_folder, const QStringList &parts)
{
    if (download_folder.isEmpty())
        throw std::runtime_error("No download folder");
    const QString base = QDir(download_folder).absolutePath();
    QString path = base;
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        // Checked at each level before the next folder is made inside it.
        if (make_folder(path) == Made::Exists && !is_plain_folder(path))
            throw std::runtime_error(QStringLiteral("%1 exists and is not a folder of its own")
                                         .arg(QDir::toNativeSeparators(path))
                                         .toStdString());
    }
    // The download folder itself may be reached through a link; what was made must still be
    // inside it.
    const QString inside = QFileInfo(path).canonicalFilePath();
    const QString root = QFileInfo(base).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, and an empty root would turn the
    // prefix into "/", which any absolute Unix path starts with. The added slash keeps "/dl-old/x"
    // from counting as inside "/dl". With no parts, the two paths are equal.
    if (root.isEmpty() || !(inside == root || inside.startsWith(root + QLatin1Char('/'))))
        throw std::runtime_error(QStringLiteral("%1 does not lie inside the download folder")
                                     .arg(QDir::toNativeSeparators(path))
                                     .toStdString());
    return path;
}

} // namespace tree_folders
