/*
 * Expands the paths a user picked into entries for SendQueue and gathers one status line on the
 * way. A folder goes through folder_files::list and yields an entry per listed item, while any
 * other path must pass unsendable_reason. Nothing is queued here: the caller gets the result by
 * value, with entries in the order of the given paths.
 */
#include "transfer/send_choice.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include "transfer/folder_files.h"
#include "transfer/local_file.h"

QStringList SendChoice::paths() const
{
    // Includes the empty folders of a chosen folder, which SendQueue::chosen() leaves out.
    QStringList out;
    for (const SendQueue::Choice &choice : choices)
        out << choice.path;
    return out;
}

SendChoice choose_for_sending(const QStringList &paths)
{
    SendChoice chosen;
    QStringList folders, refused;
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir()) {
            const folder_files::Listing listing = folder_files::list(path);
            if (listing.files.empty()) {
                refused << QStringLiteral("%1 holds no files").arg(listing.folder_name);
                continue;
            }
            // Each folder chosen is one tree: its files arrive together in one folder.
            std::uint32_t tree = 0;
            // SendQueue::start_entry reads tree 0 as "no tree", so a drawn 0 is thrown away and
            // drawn again.
            while (tree == 0)
                tree = QRandomGenerator::global()->generate();
            std::size_t files = 0;
            for (const folder_files::File &file : listing.files) {
                chosen.choices.push_back(
                    {file.path, listing.folder_name, file.relative_path, tree, file.is_folder});
                // Empty folders travel as entries but are not counted: three files and one empty
                // folder read "3 files".
                files += file.is_folder ? 0 : 1;
            }
            // Only a Quillmoor peer can be told where a file lies in its folder; any other
            // gets the files flat.
            QString said =
                QStringLiteral("Folder %1: %2 %3 chosen, to arrive as a folder at a Quillmoor "
                               "peer, else flat, each under its own name")
                    .arg(listing.folder_name)
                    .arg(files)
                    .arg(files == 1 ? QStringLiteral("file") : QStringLiteral("files"));
            if (!listing.left_out.isEmpty())
                said += QStringLiteral(" (left out: %1)")
                            .arg(listing.left_out.join(QStringLiteral(", ")));
            folders << said;
            continue;
        }
        const QString reason = unsendable_reason(path);
        // An empty reason means sendable. The tree id keeps its default 0, so the file is sent as
        // a single one.
        if (reason.isEmpty())
            chosen.choices.push_back({path, QString(), QString()});
        else
            refused << QStringLiteral("%1 %2").arg(local_file_name(path), reason);
    }
    QStringList parts = folders;
    if (!refused.isEmpty())
        parts << QStringLiteral("Not chosen for sending: ") + refused.join(QStringLiteral("; "));
    // Stays empty when just sendable single files were chosen.
    if (!parts.isEmpty())
        chosen.status = QStringLiteral("Status: ") + parts.join(QStringLiteral(". "));
    return chosen;
}
