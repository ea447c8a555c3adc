/*
 * Walks a folder recursively, collects its entries in a Listing and counts by reason what it
 * passes over. list() resolves the folder to its canonical path, lets Walk::visit() descend from
 * there, sorts the result and has say() turn the counts into words. The limits apply during the
 * walk, so which entries fit is settled in walk order, before the sort.
 */
#include "transfer/folder_files.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

namespace folder_files {

namespace {

// Holds references to the limits and listing of list(), so it must not outlive that call.
struct Walk {
    const Limits &limits;
    QString root; // canonical, with a trailing '/'
    Listing &listing;
    int links_out = 0;
    int linked_folders = 0;
    int too_deep = 0;
    int too_long = 0;
    int beyond_count = 0;
    int not_regular = 0;

    // The trailing '/' of root matters: "/a/docs/" does not match "/a/docs2/x", which a bare
    // "/a/docs" would.
    bool inside(const QString &canonical) const { return canonical.startsWith(root); }

    void take(const QFileInfo &info, const QString &relative, bool is_folder = false)
    {
        if (relative.size() > limits.max_relative_length) {
            ++too_long;
            return;
        }
        // The walk goes on once the list is full, so that beyond_count ends up complete. Empty
        // folders use up places too.
        if (static_cast<int>(listing.files.size()) >= limits.max_files) {
            ++beyond_count;
            return;
        }
        listing.files.push_back({info.absoluteFilePath(), relative, is_folder});
    }

    void visit(const QString &folder, const QString &prefix, int depth)
    {
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &entry : entries) {
            const QString relative = prefix + entry.fileName();
            // Tested before isDir() and isFile(), which follow links and would let the walk enter
            // a linked folder.
            if (entry.isSymLink()) {
                // Taken only as a file inside the folder; a linked folder could lead anywhere,
                // itself included.
                const QString target = entry.canonicalFilePath();
                if (entry.isDir())
                    ++linked_folders;
                else if (target.isEmpty() || !inside(target) || !QFileInfo(target).isFile())
                    ++links_out;
                else
                    take(entry, relative);
                continue;
            }
            if (entry.isDir()) {
                // The chosen folder has depth 0. With max_depth 1, "a" is entered but "a/b" is
                // counted once, whatever it holds, even nothing.
                if (depth >= limits.max_depth)
                    ++too_deep;
                else if (QDir(entry.absoluteFilePath())
                             .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                      QDir::System))
                    take(entry, relative, true);
                else
                    visit(entry.absoluteFilePath(), relative + QLatin1Char('/'), depth + 1);
                continue;
            }
            if (entry.isFile())
                take(entry, relative);
            else
                ++not_regular;
        }
    }

    void say(int count, const QString &one, const QString &many)
    {
        if (count == 1)
            listing.left_out << one;
        else if (count > 1)
            listing.left_out << many.arg(count);
    }
};

} // namespace

Listing list(const QString &folder, const Limits &limits)
{
    Listing listing;
    const QFileInfo info(folder);
    listing.folder_name = info.fileName();
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !info.isDir())
        return listing;
    Walk walk{limits,
              canonical.endsWith(QLatin1Char('/')) ? canonical : canonical + QLatin1Char('/'),
              listing};
    walk.visit(canonical, QString(), 0);
    // Name order within each folder is not path order: the walk lists "a/x" before "a.txt", but
    // '.' sorts before '/'.
    std::sort(listing.files.begin(), listing.files.end(),
              [](const File &a, const File &b) { return a.relative_path < b.relative_path; });
    walk.say(walk.links_out, QStringLiteral("1 link leading out of the folder"),
             QStringLiteral("%1 links leading out of the folder"));
    walk.say(walk.linked_folders, QStringLiteral("1 linked folder"),
             QStringLiteral("%1 linked folders"));
    walk.say(walk.too_deep, QStringLiteral("1 folder nested too deep"),
             QStringLiteral("%1 folders nested too deep"));
    walk.say(walk.too_long, QStringLiteral("1 file with too long a path"),
             QStringLiteral("%1 files with too long a path"));
    // arg() fills the lowest placeholder left, here %2. In the plural the limit is joined on,
    // since say() needs %1 for the count: "3 files beyond 10000 files".
    walk.say(walk.beyond_count, QStringLiteral("1 file beyond %2 files").arg(limits.max_files),
             QStringLiteral("%1 files beyond ") + QString::number(limits.max_files) +
                 QStringLiteral(" files"));
    walk.say(walk.not_regular, QStringLiteral("1 entry that is no regular file"),
             QStringLiteral("%1 entries that are no regular files"));
    return listing;
}

} // namespace folder_files
