#include "app/quillmoor.h"

#include <algorithm>
#include <exception>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "connection/chat_tab.h"
#include "transfer/file_transfer_manager.h"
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
    selected_file_paths = usable;
    selected_file_path = usable.constFirst();
    file_transfer_tab->show_chosen_files(usable);
    update_send_button();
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
    if (selected_file_paths.isEmpty() || !peer_socket())
        return;
    // Every chosen file gets its row at once and waits for its turn.
    QStringList failed;
    for (const QString &path : selected_file_paths) {
        const int transfer_id = transfer_session.take_transfer_id();
        try {
            const std::int64_t size = local_file_size(path);
            transfers_table->add_queued(transfer_id, local_file_name(path),
                                        static_cast<std::uint64_t>(size));
            send_queue.push(transfer_id, path);
        } catch (const std::exception &e) {
            failed << QString::fromUtf8(e.what());
        }
    }
    if (!failed.isEmpty())
        ui_hooks::critical(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to start transfer: ") +
                               failed.join(QLatin1Char('\n')));
    start_next_send();
}

void Quillmoor::start_next_send()
{
    // One send registered at a time: each waits for its FILE_ACK, as a single send does.
    while (peer_socket() && !send_registered()) {
        const std::optional<SendQueue::Entry> next = send_queue.take_next();
        if (!next)
            break;
        start_send(next->transfer_id, next->path);
    }
    update_send_button();
}

void Quillmoor::start_send(int transfer_id, const QString &path)
{
    transfers_table->mark_started(transfer_id);
    try {
        auto *worker = new FileTransferManager(peer_socket(), path);
        transfer_session.add_send(transfer_id, worker);
        connect(
            worker, &FileTransferManager::progress_update, this,
            [this, transfer_id](qint64 sent, qint64 total) {
                update_send_progress(transfer_id, sent, total);
            },
            Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::transfer_complete, this,
            [this, transfer_id] { send_complete(transfer_id); }, Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::transfer_error, this,
            [this, transfer_id](const QString &error) { send_error(transfer_id, error); },
            Qt::QueuedConnection);
        worker->start();
    } catch (const std::exception &e) {
        complete_transfer(transfer_id, false, QString::fromUtf8(e.what()));
        ui_hooks::critical(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to start transfer: ") +
                               QString::fromUtf8(e.what()));
    }
}

void Quillmoor::end_waiting_transfers(const QString &reason)
{
    for (const int transfer_id : send_queue.take_all())
        complete_transfer(transfer_id, false, reason);
    // A file still waiting for the user's answer will not come any more.
    if (const std::optional<int> withdrawn = transfer_session.withdraw_offer())
        transfers_table->end_with(*withdrawn, QStringLiteral("Declined"));
}

void Quillmoor::update_send_button()
{
    file_transfer_tab->set_send_enabled(peer_socket() && !selected_file_paths.isEmpty() &&
                                        !send_registered() && send_queue.empty());
}

void Quillmoor::update_send_progress(int transfer_id, qint64 sent, qint64 total)
{
    transfers_table->show_progress(transfer_id, QStringLiteral("Sending"),
                                   static_cast<std::uint64_t>(std::max<qint64>(0, sent)),
                                   static_cast<std::uint64_t>(std::max<qint64>(0, total)));
}

void Quillmoor::send_complete(int transfer_id)
{
    complete_transfer(transfer_id, true);
    chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("File sent"));
    start_next_send();
}

void Quillmoor::send_error(int transfer_id, const QString &error)
{
    complete_transfer(transfer_id, false, error);
    start_next_send();
}
