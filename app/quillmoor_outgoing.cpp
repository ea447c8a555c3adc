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
    const QString path = ui_hooks::get_open_file_name(this, QStringLiteral("Select File"));
    if (!path.isEmpty())
        choose_file(path);
}

void Quillmoor::choose_file(const QString &path)
{
    selected_file_path = path;
    file_transfer_tab->show_chosen_file(path);
    file_transfer_tab->set_send_enabled(peer_socket() && !send_registered());
}

namespace {

// The one local file (not a folder) that a drag carries, or nothing.
QString dropped_file(const QMimeData *data)
{
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return QString();
    const QUrl url = data->urls().constFirst();
    if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isFile())
        return QString();
    return url.toLocalFile();
}

} // namespace

void Quillmoor::dragEnterEvent(QDragEnterEvent *event)
{
    if (!dropped_file(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void Quillmoor::dropEvent(QDropEvent *event)
{
    const QString path = dropped_file(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    choose_file(path);
}

void Quillmoor::send_file()
{
    if (selected_file_path.isEmpty() || !peer_socket())
        return;
    try {
        const int transfer_id = transfer_session.take_transfer_id();
        const std::int64_t size = local_file_size(selected_file_path);
        add_transfer_to_table(transfer_id, QStringLiteral("Send"),
                              local_file_name(selected_file_path),
                              static_cast<std::uint64_t>(size));
        file_transfer_tab->set_send_enabled(false);

        auto *worker = new FileTransferManager(peer_socket(), selected_file_path);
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
        ui_hooks::critical(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to start transfer: ") +
                               QString::fromUtf8(e.what()));
        file_transfer_tab->set_send_enabled(true);
    }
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
    file_transfer_tab->set_send_enabled(!send_registered());
    chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("File sent"));
}

void Quillmoor::send_error(int transfer_id, const QString &error)
{
    complete_transfer(transfer_id, false, error);
    file_transfer_tab->set_send_enabled(!send_registered());
}
