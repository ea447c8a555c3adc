#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include <QObject>
#include <QString>

#include "net/extension_packet.h"
#include "transfer/queue_summary.h"

// The chat's lines for a queue of files coming in from a peer that announces its queues
// (XQUEUE): one when the queue starts arriving, one when it has ended with its counts, and
// none for each of its files. A file that comes alone, or from a peer that announces nothing,
// keeps its own lines: in_queue() is false for it.
//
// A queue's files are the one being received when the sender first announces it and every
// file announced after that until its end. The end is told once the sender has said so and
// every file of the queue has ended here (the last may still be written to disk). A queue
// that grows stays one queue. When the connection ends first, the end line says so, with what
// had ended by then. Files that the sender announced in the totals but never sent count as
// cancelled. No widgets; GUI thread only.
class ReceiveQueueLog : public QObject {
    Q_OBJECT
public:
    using Outcome = QueueSummary::Outcome; // Sent: the file was received whole

    explicit ReceiveQueueLog(QObject *parent = nullptr);

    // A file from the peer has its row (held for an answer or started).
    void file_started(int transfer_id);
    // Its row has ended.
    void file_ended(int transfer_id, Outcome outcome);
    // The sender's word on its queue.
    void queue_state(const extension::QueueState &queue);
    // The connection ends: a queue still arriving ends with it.
    void connection_ended();
    // The file belongs to a queue (arriving, or the last one that ended): its end has no chat
    // line of its own.
    bool in_queue(int transfer_id) const;

    // The chat's texts.
    static QString start_text(std::uint32_t files, std::uint64_t bytes);
    static QString end_text(int received, int failed, int cancelled);
    static QString cut_short_text(int received, int failed, int cancelled, int missing);

signals:
    // A line for the chat, in `color`.
    void notice(const QString &color, const QString &text);

private:
    struct Queue {
        std::uint32_t id = 0;
        std::uint32_t files = 0;
        std::uint64_t bytes = 0;
        std::set<int> members;
        std::set<int> open; // members not ended yet
        int received = 0;
        int failed = 0;
        int cancelled = 0;
        bool sender_done = false;
    };
    // Tells the end once the sender has ended the queue and its last file has ended here.
    void finish_if_done();
    // Files of the totals that never arrived.
    static int unseen(const Queue &queue);
    void close_queue();

    std::set<int> open_files; // files from the peer whose rows have not ended
    std::optional<Queue> queue;
    std::set<int> last_members; // the files of the queue that ended last
};
