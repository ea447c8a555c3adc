/*
 * Takes an incoming file from its announcement to its end on the screen: its table row, the
 * console lines, the chat notices and the desktop alerts. An announced file gets its row first,
 * then either waits for the user's answer or goes straight on to show_file_start, which
 * accept_file also reaches once a held file has been accepted. The transfer id ties these steps
 * together, and complete_transfer ignores an id without a row, so the row has to be added before a
 * result can be shown on it.
 */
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
        this, QStringLiteral("Select Download Folder"), file_exchange.download_folder());
    // An empty answer, as from a cancelled dialog, leaves the session, the tab and the stored
    // setting as they were, so the three keep naming the same folder.
    if (folder.isEmpty())
        return;
    file_exchange.set_download_folder(folder);
    file_transfer_tab->show_download_folder(folder);
    settings->set_download_directory(folder);
}

bool Quillmoor::hold_offered_file() const
{
    return connection_panel->trust_bar()->holds_file({file_transfer_tab->ask_before_receiving(),
                                                      file_exchange.accept_all().on(),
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
    // While the question is open no saved path is set and no ACK line is written; accept_file
    // makes up for both through show_file_start.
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
    const TransferSession::Start start = held_file::accept(
        transfer_session, *transfers_table, transfer_id, file_exchange.download_folder());
    // A negative id means that there is no start to show, so the row is not touched.
    if (start.transfer_id >= 0)
        show_file_start(start);
}

void Quillmoor::accept_all_files(bool on)
{
    file_transfer_tab->show_accept_all(on);
    if (!on) {
        file_exchange.accept_all().turn_off();
        return;
    }
    // Files already waiting are accepted as well, each by the same path as a single accept.
    // Turning the switch off does not go back over files accepted before.
    file_exchange.accept_all().turn_on();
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
        // A file resumed at 4096 shows that position at once; one that starts at 0 keeps its row
        // as it was added.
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
    // The tab is asked only about folder problems, and its answer decides whether the chat repeats
    // the error. The row and the console have it in either case.
    if (start.folder_problem && file_transfer_tab->report_download_folder_problem())
        chat_tab->show_notice(
            QStringLiteral("red"),
            QStringLiteral("Could not receive %1: %2").arg(start.name, start.error));
}

void Quillmoor::show_file_received(const TransferSession::End &ended)
{
    complete_transfer(ended.transfer_id, true);
    chat_tab->show_notice(QStringLiteral("green"), QStringLiteral("Received: ") + ended.name);
    ui_hooks::alert(this);
    notifier->file_received(ended.name);
}

void Quillmoor::show_cancelled_by_peer(std::optional<int> transfer_id, const QString &reason)
{
    if (transfer_id)
        complete_transfer(*transfer_id, false, reason);
    // The missing id is tested first, since an empty optional must not be dereferenced. Without an
    // id the notice is always shown; with one, only for a file outside the queue.
    if (!transfer_id || !file_exchange.in_queue(*transfer_id))
        chat_tab->show_notice(QStringLiteral("red"), QStringLiteral("Transfer cancelled by peer"));
}
