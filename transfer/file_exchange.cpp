/*
 * Turns incoming file packets and the file writer's reports into calls on the session, then turns
 * what the session answers into console lines and signals. The basic and extension protocols enter
 * by separate handlers but share the helpers for offers, progress and verified ends. A received
 * file ends in two steps: its end packet goes to the session, and the writer's later report brings
 * the result that is shown. Each handler returns at once when `stopped` is set, so after shutdown
 * neither the session nor the queue log is changed from here; the private helpers rely on their
 * callers for that check.
 */
#include "transfer/file_exchange.h"

#include "common/console.h"
#include "transfer/file_writer.h"
#include "transfer/sha256.h"

FileExchange::FileExchange(TransferSession &session, const QString &download_folder,
                           QObject *parent)
    : QObject(parent), session(session), folder(download_folder),
      accept_all_state(session.receive_slot())
{
    // The writer belongs to the session's receive slot, and the session is held by reference, so
    // it must outlive this object. As `this` is the receiver, Qt runs the handlers on this
    // object's thread even when a signal is emitted on another one.
    FileWriter *writer = session.receive_slot().writer();
    connect(writer, &FileWriter::finished, this, &FileExchange::handle_file_written);
    connect(writer, &FileWriter::write_failed, this, &FileExchange::handle_write_failed);
    connect(writer, &FileWriter::part_finished, this, &FileExchange::handle_part_written);
    connect(writer, &FileWriter::prefix_mismatch, this, &FileExchange::handle_prefix_mismatch);
    progress_catch_up.setSingleShot(true);
    // Half as long again as the session's own interval, so that while progress is shown regularly
    // each showing restarts the timer before it fires. An interval of 100 ms would give 150 ms
    // here.
    progress_catch_up.setInterval(int(TransferSession::PROGRESS_INTERVAL_MS * 3 / 2));
    connect(&progress_catch_up, &QTimer::timeout, this, &FileExchange::catch_up_progress);
}

void FileExchange::show_progress(const TransferSession::Chunk &chunk)
{
    emit receive_progress(chunk.transfer_id, chunk.bytes_received, chunk.announced_size);
    shown_id = chunk.transfer_id;
    shown_bytes = chunk.bytes_received;
    // Starting a running single-shot timer restarts it, so it fires only after a full interval
    // without a showing.
    progress_catch_up.start();
}

void FileExchange::catch_up_progress()
{
    if (stopped)
        return;
    const TransferSession::Chunk chunk = session.file_progress();
    // Showing starts the timer again, and an unchanged count does not, which is how the checks
    // stop. If 4 MB was shown and 5 MB has arrived since, the first check shows 5 MB and the next
    // finds nothing new. The id is compared too, because another file may stand at the same byte
    // count.
    if (chunk.show_progress &&
        (chunk.transfer_id != shown_id || chunk.bytes_received != shown_bytes))
        show_progress(chunk);
}

bool FileExchange::file_offered()
{
    // Told before the rule is asked, so a rule that looks at "Accept all" sees this offer already
    // counted. With no rule set, the file is not held.
    accept_all_state.file_offered();
    return hold_rule && hold_rule();
}

void FileExchange::announce(const TransferSession::Start &start, quint64 filesize)
{
    // Counted before its row is shown, as the row may end at once (a file that cannot be
    // written).
    queue_log.file_started(start.transfer_id);
    emit file_announced(start, filesize);
}

void FileExchange::handle_file_start(const QString &filename, quint64 filesize)
{
    if (stopped)
        return;
    const bool hold = file_offered();
    announce(session.file_start(filename, filesize, folder, hold), filesize);
}

void FileExchange::handle_file_chunk(const QByteArray &data)
{
    if (stopped)
        return;
    // Each chunk goes to the session; only the signal is thinned out.
    const TransferSession::Chunk chunk = session.file_chunk(data);
    if (chunk.show_progress)
        show_progress(chunk);
}

void FileExchange::handle_file_progress()
{
    if (stopped)
        return;
    // Unlike the timer's check, this does not compare with what was last shown, so the same count
    // may be emitted twice.
    const TransferSession::Chunk chunk = session.file_progress();
    if (chunk.show_progress)
        show_progress(chunk);
}

void FileExchange::handle_write_failed(int transfer_id, const QString &error)
{
    if (stopped)
        return;
    // A file with a hole is not a received file: it has ended; the sender was told.
    const TransferSession::Chunk failed = session.write_failed(transfer_id, error);
    // Any other kind means that the session has no failure to show for this report, so the row is
    // left alone.
    if (failed.kind != TransferSession::Chunk::Failed)
        return;
    console_line(QStringLiteral("FILE RECEIVE: Error: ") + failed.error);
    emit transfer_failed(failed.transfer_id, failed.error);
}

void FileExchange::handle_file_end()
{
    if (stopped)
        return;
    // The row ends once the writer has closed the file (handle_file_written).
    session.file_end();
}

void FileExchange::handle_file_written(int transfer_id, const QString &error)
{
    if (stopped)
        return;
    const TransferSession::End ended = session.file_written(transfer_id, error);
    if (ended.kind == TransferSession::End::Ignored)
        return;
    if (ended.kind == TransferSession::End::Failed) {
        console_line(QStringLiteral("FILE RECEIVE: Error: ") + ended.error);
        emit transfer_failed(ended.transfer_id, ended.error);
        return;
    }
    emit file_received(ended);
}

void FileExchange::handle_file_cancel()
{
    if (stopped)
        return;
    // A withdrawn offer must come with an id, as it is dereferenced unchecked. A cancelled file
    // may have no row, so its id is passed on still optional. Other kinds emit nothing.
    const TransferSession::PeerCancel cancel = session.file_cancel();
    if (cancel.kind == TransferSession::PeerCancel::OfferWithdrawn)
        emit offer_withdrawn(*cancel.transfer_id);
    else if (cancel.kind == TransferSession::PeerCancel::FileCancelled)
        emit cancelled_by_peer(cancel.transfer_id, QStringLiteral("Cancelled by sender"));
}

void FileExchange::handle_file_ack()
{
    if (stopped)
        return;
    // Printed before the worker is woken, whose own lines follow it.
    console_line(QStringLiteral("Received FILE_ACK"));
    session.file_ack();
}

// The extension's packets. Each names its file by the sender's transfer id.

void FileExchange::handle_xfile_start(const extension::FileStart &start)
{
    if (stopped)
        return;
    const bool hold = file_offered();
    announce(session.xfile_start(start, folder, hold), start.size);
}

void FileExchange::handle_xfile_ack(const extension::FileAck &ack)
{
    if (stopped)
        return;
    console_line(QStringLiteral("Received XFILE_ACK #%1").arg(ack.id));
    session.xfile_ack(ack);
}

void FileExchange::handle_xfile_waiting(quint32 id)
{
    if (stopped)
        return;
    session.xfile_waiting(id);
}

void FileExchange::handle_xfile_end(const extension::FileDigest &end)
{
    if (stopped)
        return;
    // A file's row ends once the writer has closed and checked it (handle_part_written); an
    // empty folder's at once.
    end_verified(session.xfile_end(end));
}

void FileExchange::handle_part_written(int transfer_id, const QString &error,
                                       const QByteArray &digest, bool same, const QString &path)
{
    if (stopped)
        return;
    // The writer's findings go through the session, which decides the kind of end; the row then
    // ends by the same path as an empty folder's.
    end_verified(session.xfile_written(transfer_id, error, digest, same, path));
}

void FileExchange::end_verified(const TransferSession::End &ended)
{
    // `Finishing` means that the end packet came but the writer is not done: its report leads here
    // again, and emitting now would end the row twice.
    if (ended.kind == TransferSession::End::Ignored ||
        ended.kind == TransferSession::End::Finishing)
        return;
    // `Received` must carry a digest. `Differs` may lack one, and its line then stops after the
    // dash. Other kinds print nothing here but are still emitted.
    if (ended.kind == TransferSession::End::Received)
        console_line(QStringLiteral("FILE RECEIVE: Verified - ") + digest_text(*ended.digest));
    else if (ended.kind == TransferSession::End::Differs)
        console_line(QStringLiteral("FILE RECEIVE: The received copy differs - ") +
                     (ended.digest ? digest_text(*ended.digest) : QString()));
    emit verified_end(ended);
}

void FileExchange::handle_xfile_cancel(const extension::FileCancel &cancel)
{
    if (stopped)
        return;
    // One packet serves both directions, so the result may concern a file coming in or one that we
    // sent; a refused sent file ends as a failure, with the session's reason.
    const TransferSession::PeerCancel result = session.xfile_cancel(cancel);
    switch (result.kind) {
    case TransferSession::PeerCancel::OfferWithdrawn:
        emit offer_withdrawn(*result.transfer_id);
        break;
    case TransferSession::PeerCancel::FileCancelled:
        emit cancelled_by_peer(result.transfer_id, result.reason);
        break;
    case TransferSession::PeerCancel::SentFileRefused:
        emit transfer_failed(*result.transfer_id, result.reason);
        break;
    default:
        // A running send ends through its worker's report.
        break;
    }
}

void FileExchange::handle_xfile_prefix(const extension::FileDigest &prefix)
{
    if (stopped)
        return;
    // The sender's digest of the bytes already held here, sent ahead of the remaining chunks on a
    // resume. A mismatch is reported later, through handle_prefix_mismatch.
    session.xfile_prefix(prefix);
}

void FileExchange::handle_xqueue(const extension::QueueState &queue)
{
    if (stopped)
        return;
    queue_log.queue_state(queue);
}

void FileExchange::handle_prefix_mismatch(int transfer_id, const QString &why)
{
    if (stopped)
        return;
    // An empty result means that no row ends. The detail in `why` goes only to the console, while
    // the row gets a fixed text.
    if (const std::optional<int> ended = session.prefix_mismatch(transfer_id)) {
        console_line(QStringLiteral("FILE RECEIVE: Not resumed: ") + why);
        emit transfer_failed(*ended,
                             QStringLiteral("the part held here differs; the sender starts again"));
    }
}

void FileExchange::handle_xfile_confirm(const extension::FileConfirm &confirm)
{
    if (stopped)
        return;
    // Empty when the session finds nothing to report for this confirmation; no signal goes out
    // then.
    if (const std::optional<TransferSession::Confirmation> done = session.xfile_confirm(confirm))
        emit confirmed(*done);
}
