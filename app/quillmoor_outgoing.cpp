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
#include "transfer/send_choice.h"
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
    // A folder brings every file in it; what cannot be sent is named in the status line.
    const SendChoice chosen = choose_for_sending(paths);
    if (!chosen.status.isEmpty())
        set_status(chosen.status);
    if (chosen.choices.empty())
        return;
    file_transfer_tab->show_chosen_files(chosen.paths());
    send_queue.choose(chosen.choices);
}

void Quillmoor::select_folder()
{
    const QString folder =
        ui_hooks::get_existing_directory(this, QStringLiteral("Select Folder to Send"), QString());
    if (!folder.isEmpty())
        choose_files({folder});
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
    // Folders are taken too: each brings the files in it.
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
    // The files of a queue are counted in its last line instead.
    if (!send_queue.queue_running())
        chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("File sent"));
}

void Quillmoor::send_error(int transfer_id, const QString &error)
{
    complete_transfer(transfer_id, false, error);
}
