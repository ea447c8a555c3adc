#include "app/quillmoor.h"

#include "app/desktop_notifier.h"
#include "common/console.h"
#include "common/format_file_size.h"
#include "common/settings_store.h"
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/trust_bar.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/held_file.h"
#include "transfer/resume_offset.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

void Quillmoor::browse_download_folder()
{
    const QString folder = ui_hooks::get_existing_directory(
        this, QStringLiteral("Select Download Folder"), download_directory);
    if (folder.isEmpty())
        return;
    download_directory = folder;
    file_transfer_tab->show_download_folder(folder);
    settings->set_download_directory(folder);
}

void Quillmoor::handle_file_start(const QString &filename, quint64 filesize)
{
    if (stopped)
        return;
    accept_all.file_offered();
    show_announced_file(
        transfer_session.file_start(filename, filesize, download_directory, hold_offered_file()),
        filesize);
}

bool Quillmoor::hold_offered_file() const
{
    return connection_panel->trust_bar()->holds_file({file_transfer_tab->ask_before_receiving(),
                                                      accept_all.on(),
                                                      file_transfer_tab->accept_from_verified()});
}

void Quillmoor::show_announced_file(const TransferSession::Start &start, quint64 filesize)
{
    if (start.withdrawn_offer)
        held_file::end(*transfers_table, *start.withdrawn_offer,
                       held_file::Ending::WithdrawnBySender);
    console_line(
        QStringLiteral("FILE RECEIVE: %1 (%2)").arg(start.name, format_file_size(filesize)));
    if (start.interrupted)
        complete_transfer(
            start.interrupted->transfer_id, false,
            interrupted_reason(QStringLiteral("Interrupted by another file"), *start.interrupted));
    add_transfer_to_table(start.transfer_id, QStringLiteral("Receive"), start.name, filesize);
    receive_queue_log.file_started(start.transfer_id);
    if (start.asked) {
        transfers_table->ask(start.transfer_id);
        ui_hooks::alert(this);
        notifier->file_waits(start.name, filesize);
        return;
    }
    show_file_start(start);
}

void Quillmoor::accept_file(int transfer_id)
{
    if (stopped)
        return;
    const TransferSession::Start start =
        held_file::accept(transfer_session, *transfers_table, transfer_id, download_directory);
    if (start.transfer_id >= 0)
        show_file_start(start);
}

void Quillmoor::accept_all_files(bool on)
{
    file_transfer_tab->show_accept_all(on);
    if (!on) {
        accept_all.turn_off();
        return;
    }
    accept_all.turn_on();
    for (const int transfer_id : transfers_table->waiting())
        accept_file(transfer_id);
}

void Quillmoor::decline_file(int transfer_id)
{
    if (stopped)
        return;
    held_file::decline(transfer_session, *transfers_table, transfer_id);
}

void Quillmoor::show_file_start(const TransferSession::Start &start)
{
    transfers_table->set_saved_path(start.transfer_id, start.saved_path);
    if (start.ok) {
        file_transfer_tab->download_folder_works();
        if (start.resumed_at > 0) {
            console_line(QStringLiteral("FILE RECEIVE: ") + resume::resumed_text(start.resumed_at));
            transfers_table->update_progress(start.transfer_id, start.resumed_at, 0,
                                             resume::resumed_text(start.resumed_at));
        }
        console_line(QStringLiteral("FILE RECEIVE: ACK sent"));
        return;
    }
    console_line(QStringLiteral("FILE RECEIVE: Error: ") + start.error);
    complete_transfer(start.transfer_id, false, start.error);
    if (start.folder_problem && file_transfer_tab->report_download_folder_problem())
        chat_tab->show_notice(
            QStringLiteral("red"),
            QStringLiteral("Could not receive %1: %2").arg(start.name, start.error));
}

void Quillmoor::handle_file_chunk(const QByteArray &data)
{
    if (stopped)
        return;
    const TransferSession::Chunk chunk = transfer_session.file_chunk(data);
    if (chunk.show_progress)
        transfers_table->show_progress(chunk.transfer_id, QStringLiteral("Receiving"),
                                       chunk.bytes_received, chunk.announced_size);
}

void Quillmoor::handle_write_failed(int transfer_id, const QString &error)
{
    if (stopped)
        return;
    // A file with a hole is not a received file: it has ended; the sender was told.
    const TransferSession::Chunk failed = transfer_session.write_failed(transfer_id, error);
    if (failed.kind != TransferSession::Chunk::Failed)
        return;
    console_line(QStringLiteral("FILE RECEIVE: Error: ") + failed.error);
    complete_transfer(failed.transfer_id, false, failed.error);
}

void Quillmoor::handle_file_end()
{
    if (stopped)
        return;
    // The row ends once the writer has closed the file (handle_file_written).
    transfer_session.file_end();
}

void Quillmoor::handle_file_written(int transfer_id, const QString &error)
{
    if (stopped)
        return;
    const TransferSession::End ended = transfer_session.file_written(transfer_id, error);
    if (ended.kind == TransferSession::End::Ignored)
        return;
    if (ended.kind == TransferSession::End::Failed) {
        console_line(QStringLiteral("FILE RECEIVE: Error: ") + ended.error);
        complete_transfer(ended.transfer_id, false, ended.error);
        return;
    }
    complete_transfer(ended.transfer_id, true);
    chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("Received: ") + ended.name);
    ui_hooks::alert(this);
    notifier->file_received(ended.name);
}

void Quillmoor::handle_file_cancel()
{
    if (stopped)
        return;
    const TransferSession::PeerCancel cancel = transfer_session.file_cancel();
    if (cancel.kind == TransferSession::PeerCancel::OfferWithdrawn) {
        held_file::end(*transfers_table, *cancel.transfer_id, held_file::Ending::WithdrawnBySender);
        return;
    }
    if (cancel.kind != TransferSession::PeerCancel::FileCancelled)
        return;
    if (cancel.transfer_id)
        complete_transfer(*cancel.transfer_id, false, QStringLiteral("Cancelled by sender"));
    chat_tab->show_notice(QStringLiteral("red"), QStringLiteral("Transfer cancelled by peer"));
}

void Quillmoor::handle_file_ack()
{
    if (stopped)
        return;
    // Printed before the worker is woken, whose own lines follow it.
    console_line(QStringLiteral("Received FILE_ACK"));
    transfer_session.file_ack();
}
