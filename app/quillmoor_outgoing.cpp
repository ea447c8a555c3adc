#include "app/quillmoor.h"

#include <algorithm>
#include <exception>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "connection/chat_tab.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/local_file.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

void Quillmoor::select_file()
{
    const QStringList paths = ui_hooks::get_open_file_names(this, QStringLiteral("Select File"));
    if (!paths.isEmpty())
        choose_files(paths);
}

void Quillmoor::choose_file(const QString &path)
{
    choose_files({path});
}

void Quillmoor::choose_files(const QStringList &paths)
{
    // A folder, or a file that cannot be read, is named in the status line and left out.
    QStringList usable, refused;
    for (const QString &path : paths) {
        const QString reason = unsendable_reason(path);
        if (reason.isEmpty())
            usable << path;
        else
            refused << QStringLiteral("%1 %2").arg(local_file_name(path), reason);
    }
    if (!refused.isEmpty())
        set_status(QStringLiteral("Status: Not chosen for sending: ") +
                   refused.join(QStringLiteral("; ")));
    if (usable.isEmpty())
        return;
    file_transfer_tab->show_chosen_files(usable);
    send_queue.choose(usable);
}

namespace {

// The local files and folders that a drag carries.
QStringList dropped_paths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

void Quillmoor::dragEnterEvent(QDragEnterEvent *event)
{
    // Folders are taken too, to be refused in words rather than by the cursor alone.
    if (!dropped_paths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void Quillmoor::dropEvent(QDropEvent *event)
{
    const QStringList paths = dropped_paths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    choose_files(paths);
}

void Quillmoor::send_file()
{
    if (!peer_socket())
        return;
    const QStringList failed = send_queue.queue_chosen();
    // The choice is used up with its queueing.
    file_transfer_tab->show_chosen_files({});
    if (!failed.isEmpty())
        ui_hooks::critical(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to start transfer: ") +
                               failed.join(QLatin1Char('\n')));
}

void Quillmoor::update_send_progress(int transfer_id, qint64 sent, qint64 total)
{
    transfers_table->show_progress(transfer_id, QStringLiteral("Sending"),
                                   static_cast<std::uint64_t>(std::max<qint64>(0, sent)),
                                   static_cast<std::uint64_t>(std::max<qint64>(0, total)));
}

void Quillmoor::send_complete(int transfer_id)
{
    // A peer that confirms its files has the last word on the row.
    if (const std::optional<TransferSession::Confirmation> confirmation =
            transfer_session.sent(transfer_id))
        show_confirmation(*confirmation);
    else
        complete_transfer(transfer_id, true);
    chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("File sent"));
}

void Quillmoor::send_error(int transfer_id, const QString &error)
{
    complete_transfer(transfer_id, false, error);
}
