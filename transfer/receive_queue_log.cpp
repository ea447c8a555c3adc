/*
 * Groups received files into the sender's queue and counts how they end, so that a whole queue
 * gives one notice at its start and one at its end. Open files are tracked even while no queue is
 * known, because a queue takes them over when it is announced. A normal close needs both the
 * sender's end and no open file left, in either order, so both paths check for it; a lost
 * connection closes the queue at once.
 */
#include "transfer/receive_queue_log.h"

#include <utility>

#include "common/format_file_size.h"

ReceiveQueueLog::ReceiveQueueLog(QObject *parent) : QObject(parent) {}

void ReceiveQueueLog::file_started(int transfer_id)
{
    open_files.insert(transfer_id);
    // After the sender's end, a file is a new one of its own, not the queue's.
    if (queue && !queue->sender_done) {
        queue->members.insert(transfer_id);
        queue->open.insert(transfer_id);
    }
}

void ReceiveQueueLog::file_ended(int transfer_id, Outcome outcome)
{
    open_files.erase(transfer_id);
    // Erasing doubles as the test: an end reported twice, or for a file outside the queue, erases
    // nothing and is not counted.
    if (!queue || queue->open.erase(transfer_id) == 0)
        return;
    switch (outcome) {
    case Outcome::Sent:
        ++queue->received;
        break;
    case Outcome::Failed:
        ++queue->failed;
        break;
    case Outcome::Cancelled:
        ++queue->cancelled;
        break;
    }
    finish_if_done();
}

void ReceiveQueueLog::queue_state(const extension::QueueState &state)
{
    using State = extension::QueueState::State;
    if (queue && queue->id != state.id) {
        // A new queue before the old one's end: the old one has ended as it stands.
        queue->sender_done = true;
        // Files still open count as cancelled, and clearing them lets finish_if_done() close the
        // queue at once, so that the block below can set up the new one.
        queue->cancelled += static_cast<int>(queue->open.size());
        queue->open.clear();
        finish_if_done();
    }
    if (!queue) {
        if (state.state == State::Ended)
            return; // a queue that we never heard of, or have closed already
        queue = Queue{};
        queue->id = state.id;
        // The file being received when the queue is announced is its first.
        queue->members = open_files;
        queue->open = open_files;
        emit notice(QStringLiteral("green"), start_text(state.files, state.bytes));
    }
    // Later states may change the totals; they are stored before the end check because unseen()
    // works from them.
    queue->files = state.files;
    queue->bytes = state.bytes;
    if (state.state == State::Ended) {
        queue->sender_done = true;
        finish_if_done();
    }
}

void ReceiveQueueLog::connection_ended()
{
    open_files.clear();
    if (!queue)
        return;
    // With 10 files announced, 7 seen and 1 of those still open, 1 + 3 = 4 are missing.
    const int missing = static_cast<int>(queue->open.size()) + unseen(*queue);
    emit notice(QStringLiteral("red"),
                cut_short_text(queue->received, queue->failed, queue->cancelled, missing));
    close_queue();
}

bool ReceiveQueueLog::in_queue(int transfer_id) const
{
    return (queue && queue->members.count(transfer_id) != 0) ||
           last_members.count(transfer_id) != 0;
}

void ReceiveQueueLog::finish_if_done()
{
    if (!queue || !queue->sender_done || !queue->open.empty())
        return;
    const int cancelled = queue->cancelled + unseen(*queue);
    emit notice(queue->failed + cancelled == 0 ? QStringLiteral("green") : QStringLiteral("orange"),
                end_text(queue->received, queue->failed, cancelled));
    close_queue();
}

int ReceiveQueueLog::unseen(const Queue &queue)
{
    // The counts are unsigned, so they are compared before subtracting: 3 announced and 5 seen
    // would wrap, and give 0 instead.
    const auto seen = static_cast<std::uint32_t>(queue.members.size());
    return queue.files > seen ? static_cast<int>(queue.files - seen) : 0;
}

void ReceiveQueueLog::close_queue()
{
    // The members outlive the queue so that in_queue() still holds for its last file, whose end
    // may have just closed it.
    last_members = std::move(queue->members);
    queue.reset();
}

QString ReceiveQueueLog::start_text(std::uint32_t files, std::uint64_t bytes)
{
    return QStringLiteral("Receiving %1 files (%2)")
        .arg(files)
        .arg(format_unsigned_file_size(bytes));
}

QString ReceiveQueueLog::end_text(int received, int failed, int cancelled)
{
    return QStringLiteral("Queue received: %1 received, %2 failed, %3 cancelled or declined")
        .arg(received)
        .arg(failed)
        .arg(cancelled);
}

QString ReceiveQueueLog::cut_short_text(int received, int failed, int cancelled, int missing)
{
    return QStringLiteral("Queue cut short by the lost connection: %1 received, %2 failed, %3 "
                          "cancelled or declined, %4 not received")
        .arg(received)
        .arg(failed)
        .arg(cancelled)
        .arg(missing);
}
