#include "transfer/send_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>

#include "common/retired_threads.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/local_file.h"
#include "transfer/transfer_session.h"

namespace {

// The end signal is the worker's last act, so this wait is normally short.
constexpr int ENDED_WORKER_WAIT_MS = 5000;

} // namespace

SendQueue::SendQueue(TransferSession &session, RetiredThreads &retired, QObject *parent,
                     const QString &unfinished_file)
    : QObject(parent), session(session), retired(retired), unfinished(unfinished_file)
{
    unfinished.load();
}

QByteArray SendQueue::peer_instance() const
{
    const auto &caps = session.peer_capabilities();
    if (!caps || caps->instance.size() != extension::INSTANCE_BYTES)
        return QByteArray();
    return QByteArray(caps->instance.data(), static_cast<int>(caps->instance.size()));
}

std::optional<UnfinishedSend> SendQueue::unfinished_of(const QString &path) const
{
    const QByteArray peer = peer_instance();
    const QFileInfo info(path);
    if (peer.isEmpty() || !info.isFile())
        return std::nullopt;
    const QDateTime modified = info.lastModified();
    return UnfinishedSend{peer, info.absoluteFilePath(), static_cast<std::uint64_t>(info.size()),
                          modified.isValid() ? modified.toMSecsSinceEpoch() : 0};
}

void SendQueue::remember(int transfer_id, const UnfinishedSend &send)
{
    unfinished.remember(transfer_id, send);
    emit retry_offered(transfer_id, true);
}

void SendQueue::requeue(const UnfinishedSends::Taken &taken)
{
    for (const int row : taken.rows)
        emit retry_offered(row, false);
    push(taken.send.path);
}

bool SendQueue::retry(int transfer_id)
{
    if (!session.socket() || !unfinished.offers_retry(transfer_id))
        return false;
    if (const std::optional<UnfinishedSends::Taken> taken = unfinished.take_row(transfer_id))
        requeue(*taken);
    start_next();
    return true;
}

void SendQueue::choose(const QStringList &paths)
{
    chosen_paths = paths;
    update_send_possible();
}

QStringList SendQueue::queue_chosen()
{
    QStringList failed;
    if (chosen_paths.isEmpty() || !session.socket())
        return failed;
    // Used up: pressing "Send File" again would send the same files a second time.
    const QStringList paths = std::exchange(chosen_paths, QStringList());
    for (const QString &path : paths) {
        QString error;
        if (!push(path, &error))
            failed << error;
    }
    start_next();
    return failed;
}

bool SendQueue::push(const QString &path, QString *error)
{
    const int transfer_id = session.take_transfer_id();
    try {
        const std::int64_t size = local_file_size(path);
        emit queued(transfer_id, local_file_name(path), static_cast<std::uint64_t>(size));
        entries.push_back({transfer_id, path});
        return true;
    } catch (const std::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

void SendQueue::start_next()
{
    // One send registered at a time: each waits for its FILE_ACK, as a single send does.
    while (!is_halted && session.socket() && !session.any_send_registered() && !entries.empty()) {
        const Entry next = entries.front();
        entries.pop_front();
        start_entry(next);
    }
    update_send_possible();
}

void SendQueue::start_entry(const Entry &entry)
{
    const int transfer_id = entry.transfer_id;
    emit send_started(transfer_id);
    // Taken now: the peer's word is gone by the time a broken send reports its end.
    if (const std::optional<UnfinishedSend> send = unfinished_of(entry.path))
        running[transfer_id] = *send;
    try {
        auto *worker = new FileTransferManager(session.socket(), entry.path);
        if (entry.no_resume)
            worker->set_no_resume();
        session.add_send(transfer_id, worker);
        const QPointer<FileTransferManager> watched(worker);
        connect(
            worker, &FileTransferManager::progress_update, this,
            [this, transfer_id](qint64 sent, qint64 total) {
                if (!is_shut_down)
                    emit send_progress(transfer_id, sent, total);
            },
            Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::resumed, this,
            [this, transfer_id](qint64 offset) {
                if (!is_shut_down)
                    emit send_resumed(transfer_id, offset);
            },
            Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::transfer_complete, this,
            [this, transfer_id, watched] { worker_ended(transfer_id, watched, true, QString()); },
            Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::transfer_error, this,
            [this, transfer_id, watched](const QString &error) {
                worker_ended(transfer_id, watched, false, error);
            },
            Qt::QueuedConnection);
        worker->start();
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        emit send_failed(transfer_id, error);
        emit start_failed(error);
    }
}

void SendQueue::worker_ended(int transfer_id, FileTransferManager *worker, bool complete,
                             const QString &error)
{
    if (is_shut_down)
        return;
    // A connection that failed under this send takes no next file: its loss is on its way,
    // and a file started now would only fail on the dead socket.
    if (!complete && worker && worker->lost_connection())
        is_halted = true;
    const bool mismatch = !complete && worker && worker->prefix_mismatch();
    // Null when a teardown has already taken it out (and let go of it).
    if (FileTransferManager *ended = session.take_send(transfer_id, ENDED_WORKER_WAIT_MS))
        retired.release(ended);
    const bool cancelled = user_cancelled.erase(transfer_id) != 0;
    // Ended without its end: the connection went (or is going) under it. Any other ending
    // (sent whole, cancelled by either user, a file that cannot be read) is final.
    const bool broken =
        !complete && !cancelled && (is_halted || (worker && worker->lost_connection()));
    std::optional<UnfinishedSend> send;
    if (const auto found = running.find(transfer_id); found != running.end()) {
        send = found->second;
        running.erase(found);
        if (!broken)
            unfinished.forget(*send);
    }
    if (complete)
        emit send_completed(transfer_id);
    else if (cancelled)
        emit send_cancelled(transfer_id, true);
    else
        emit send_failed(transfer_id, error);
    if (broken && send)
        remember(transfer_id, *send);
    // The receiver's part was not this file's beginning: the file goes again from 0, first.
    if (mismatch && !cancelled && send) {
        const int again = session.take_transfer_id();
        emit queued(again, local_file_name(send->path), send->size);
        entries.push_front({again, send->path, true});
    }
    start_next();
}

bool SendQueue::cancel_send(int transfer_id)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [transfer_id](const Entry &e) {
        return e.transfer_id == transfer_id;
    });
    if (found != entries.end()) {
        entries.erase(found);
        emit send_cancelled(transfer_id, true);
        update_send_possible();
        return true;
    }
    if (!session.send_registry().find(transfer_id))
        return false;
    const TransferSession::Cancel cancel = session.cancel(transfer_id);
    // Too late once the send's FILE_END is on its way: its row turns "Complete" at once.
    if (cancel.send_cancelled) {
        user_cancelled.insert(transfer_id);
        emit send_cancelled(transfer_id, false);
    }
    return true;
}

void SendQueue::halt(const QString &reason)
{
    is_halted = true;
    const std::deque<Entry> waiting = std::exchange(entries, {});
    for (const Entry &entry : waiting) {
        emit send_failed(entry.transfer_id, reason);
        if (const std::optional<UnfinishedSend> send = unfinished_of(entry.path))
            remember(entry.transfer_id, *send);
    }
    update_send_possible();
}

void SendQueue::resume()
{
    is_halted = false;
    for (const UnfinishedSends::Taken &taken : unfinished.take_peer(peer_instance()))
        requeue(taken);
    start_next();
}

void SendQueue::shut_down()
{
    // The program closes: what is still queued or running has not ended and goes on with the
    // same peer next time.
    for (const Entry &entry : entries)
        if (const std::optional<UnfinishedSend> send = unfinished_of(entry.path))
            unfinished.remember(entry.transfer_id, *send);
    for (const auto &[transfer_id, send] : running)
        unfinished.remember(transfer_id, send);
    running.clear();
    is_shut_down = true;
    is_halted = true;
    entries.clear();
}

bool SendQueue::contains(int transfer_id) const
{
    return std::any_of(entries.begin(), entries.end(),
                       [transfer_id](const Entry &e) { return e.transfer_id == transfer_id; });
}

bool SendQueue::is_idle() const
{
    return entries.empty() && !session.any_send_registered();
}

bool SendQueue::can_send() const
{
    return session.socket() && !chosen_paths.isEmpty() && is_idle();
}

void SendQueue::update_send_possible()
{
    if (!is_shut_down)
        emit send_possible_changed(can_send());
}
