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
    summary_timer.setInterval(SUMMARY_INTERVAL_MS);
    connect(&summary_timer, &QTimer::timeout, this, &SendQueue::report_summary);
    unfinished.load();
}

QByteArray SendQueue::peer_instance() const
{
    const auto &caps = session.peer_capabilities();
    if (!caps || caps->instance.size() != extension::INSTANCE_BYTES)
        return QByteArray();
    return QByteArray(caps->instance.data(), static_cast<int>(caps->instance.size()));
}

bool SendQueue::peer_takes_trees() const
{
    const auto &caps = session.peer_capabilities();
    return caps && caps->has(extension::CAP_TREE);
}

std::optional<UnfinishedSend> SendQueue::unfinished_of(const Entry &entry) const
{
    const QByteArray peer = peer_instance();
    const QFileInfo info(entry.path);
    if (peer.isEmpty() || !(entry.is_folder ? info.isDir() : info.isFile()))
        return std::nullopt;
    const QDateTime modified = info.lastModified();
    UnfinishedSend send{peer, info.absoluteFilePath(),
                        entry.is_folder ? 0 : static_cast<std::uint64_t>(info.size()),
                        modified.isValid() ? modified.toMSecsSinceEpoch() : 0};
    send.folder = entry.folder;
    send.relative_path = entry.relative_path;
    send.tree = entry.tree;
    send.is_folder = entry.is_folder;
    return send;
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
    // It goes on in the row where it stopped (its newest, when it stopped more than once):
    // one file, one row. A row the user has cleared away is made again.
    const UnfinishedSend &send = taken.send;
    push(Choice{send.path, send.folder, send.relative_path, send.tree, send.is_folder}, nullptr,
         taken.rows.empty() ? -1 : taken.rows.back());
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
    std::vector<Choice> choices;
    for (const QString &path : paths)
        choices.push_back({path, QString(), QString()});
    choose(choices);
}

void SendQueue::choose(const std::vector<Choice> &choices)
{
    chosen_items = choices;
    chosen_paths.clear();
    // The files: an empty folder of a chosen folder goes along with them, if at all.
    for (const Choice &choice : choices)
        if (!choice.is_folder)
            chosen_paths << choice.path;
    update_send_possible();
}

QStringList SendQueue::queue_chosen()
{
    QStringList failed;
    if (chosen_paths.isEmpty() || !session.socket())
        return failed;
    // Used up: pressing "Send File" again would send the same files a second time.
    chosen_paths.clear();
    const std::vector<Choice> choices = std::exchange(chosen_items, {});
    for (const Choice &choice : choices) {
        QString error;
        if (!push(choice, &error))
            failed << error;
    }
    if (run_active && !run_is_queue && run.files() > 1) {
        run_is_queue = true;
        ++queue_id;
        announce_queue(extension::QueueState::State::Running);
        emit queue_started(run.files(), run.bytes_total());
        summary_timer.start();
        emit summary_changed(run.text());
    }
    start_next();
    end_run_if_idle();
    return failed;
}

bool SendQueue::push(const Choice &choice, QString *error, int reuse_id)
{
    // An empty folder exists only in a tree: a peer that rebuilds none gets nothing for it.
    if (choice.is_folder && !peer_takes_trees())
        return true;
    const int transfer_id = reuse_id >= 0 ? reuse_id : session.take_transfer_id();
    try {
        const std::int64_t size = choice.is_folder ? 0 : local_file_size(choice.path);
        const auto bytes = static_cast<std::uint64_t>(size);
        emit queued(transfer_id,
                    choice.folder.isEmpty()
                        ? local_file_name(choice.path)
                        : choice.folder + QLatin1Char('/') + choice.relative_path,
                    bytes);
        Entry entry{transfer_id, choice.path, bytes, choice.folder, choice.relative_path};
        entry.tree = choice.tree;
        entry.is_folder = choice.is_folder;
        entries.push_back(entry);
        file_joined(bytes);
        return true;
    } catch (const std::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
}

void SendQueue::start_next()
{
    // The receiver hears of files that joined the queue before the first of them starts.
    if (queue_grown)
        announce_queue(extension::QueueState::State::Running);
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
    running = Running{transfer_id, entry.size, 0};
    // Taken now: the peer's word is gone by the time a broken send reports its end.
    if (const std::optional<UnfinishedSend> send = unfinished_of(entry))
        started_sends[transfer_id] = *send;
    try {
        auto *worker = new FileTransferManager(session.socket(), entry.path);
        if (entry.no_resume)
            worker->set_no_resume();
        // A peer that rebuilds trees learns where the file lies in the chosen folder.
        if (entry.tree != 0 && !entry.folder.isEmpty() && peer_takes_trees())
            worker->set_tree(entry.folder + QLatin1Char('/') + entry.relative_path, entry.tree,
                             entry.is_folder);
        session.add_send(transfer_id, worker);
        const QPointer<FileTransferManager> watched(worker);
        connect(
            worker, &FileTransferManager::progress_update, this,
            [this, transfer_id](qint64 sent, qint64 total) {
                if (is_shut_down)
                    return;
                if (running && running->transfer_id == transfer_id) {
                    running->sent = static_cast<std::uint64_t>(std::max<qint64>(0, sent));
                    run.progress(running->sent, running->size);
                }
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
        running.reset();
        file_ended(QueueSummary::Outcome::Failed, 0, entry.size);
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
    if (running && running->transfer_id == transfer_id) {
        const Running ended = *running;
        running.reset();
        file_ended(complete    ? QueueSummary::Outcome::Sent
                   : cancelled ? QueueSummary::Outcome::Cancelled
                               : QueueSummary::Outcome::Failed,
                   ended.sent, ended.size);
    }
    // Ended without its end: the connection went (or is going) under it. Any other ending
    // (sent whole, cancelled by either user, a file that cannot be read) is final.
    const bool broken =
        !complete && !cancelled && (is_halted || (worker && worker->lost_connection()));
    std::optional<UnfinishedSend> send;
    if (const auto found = started_sends.find(transfer_id); found != started_sends.end()) {
        send = found->second;
        started_sends.erase(found);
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
        emit queued(again,
                    send->folder.isEmpty() ? local_file_name(send->path)
                                           : send->folder + QLatin1Char('/') + send->relative_path,
                    send->size);
        Entry entry{again, send->path, send->size, send->folder, send->relative_path};
        entry.no_resume = true;
        entry.tree = send->tree;
        file_joined(send->size);
        entries.push_front(entry);
    }
    start_next();
    end_run_if_idle();
}

bool SendQueue::cancel_send(int transfer_id)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [transfer_id](const Entry &e) {
        return e.transfer_id == transfer_id;
    });
    if (found != entries.end()) {
        const Entry cancelled = *found;
        entries.erase(found);
        file_ended(QueueSummary::Outcome::Cancelled, 0, cancelled.size);
        emit send_cancelled(transfer_id, true);
        update_send_possible();
        end_run_if_idle();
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
        file_ended(QueueSummary::Outcome::Failed, 0, entry.size);
        emit send_failed(entry.transfer_id, reason);
        if (const std::optional<UnfinishedSend> send = unfinished_of(entry))
            remember(entry.transfer_id, *send);
    }
    update_send_possible();
    // A running file still reports its end, which ends the run.
    end_run_if_idle();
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
        if (const std::optional<UnfinishedSend> send = unfinished_of(entry))
            unfinished.remember(entry.transfer_id, *send);
    for (const auto &[transfer_id, send] : started_sends)
        unfinished.remember(transfer_id, send);
    started_sends.clear();
    is_shut_down = true;
    is_halted = true;
    entries.clear();
    summary_timer.stop();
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
    return session.socket() && !chosen_paths.isEmpty() && !is_halted;
}

void SendQueue::update_send_possible()
{
    if (!is_shut_down)
        emit send_possible_changed(can_send());
}

void SendQueue::file_joined(std::uint64_t size)
{
    if (!run_active) {
        run_active = true;
        run_is_queue = false;
        run = QueueSummary();
        run_clock.start();
        run.sample(0);
    }
    run.add_file(size);
    queue_grown = queue_grown || run_is_queue;
}

void SendQueue::file_ended(QueueSummary::Outcome outcome, std::uint64_t sent, std::uint64_t size)
{
    if (run_active)
        run.file_ended(outcome, sent, size);
}

void SendQueue::end_run_if_idle()
{
    if (!run_active || !entries.empty() || running || is_shut_down)
        return;
    run_active = false;
    if (!run_is_queue)
        return;
    summary_timer.stop();
    announce_queue(extension::QueueState::State::Ended);
    emit queue_ended(run.sent(), run.failed(), run.cancelled());
    emit summary_changed(QString());
}

void SendQueue::announce_queue(extension::QueueState::State state)
{
    queue_grown = false;
    // A queue that ends because the connection goes is not said to have ended: the receiver
    // tells that end itself.
    const auto &caps = session.peer_capabilities();
    if (is_halted || !session.socket() || !caps || !caps->has(extension::CAP_QUEUE))
        return;
    extension::QueueState queue;
    queue.id = queue_id;
    queue.state = state;
    queue.files = static_cast<std::uint32_t>(run.files());
    queue.bytes = run.bytes_total();
    try {
        session.socket()->post_data(extension::encode_queue_state(queue), DataPacketType::XQUEUE);
    } catch (const std::exception &) {
        // The connection is gone; its loss is reported by the packet listener.
    }
}

void SendQueue::report_summary()
{
    if (!queue_running())
        return;
    run.sample(run_clock.elapsed());
    emit summary_changed(run.text());
}
