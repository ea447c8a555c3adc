#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <optional>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "net/extension_packet.h"
#include "transfer/queue_summary.h"

#include "transfer/unfinished_sends.h"

class FileTransferManager;
class RetiredThreads;
class TransferSession;

// The files chosen for sending, and those that wait for their turn in the order in which they
// were queued. Each queued file has its transfer id (and its row) from the moment it is
// queued. One send is registered at a time, as the peer has a single receive slot and each
// send waits for its FILE_ACK: the next starts once the last has ended. The send workers are
// created here, on the session's socket, and registered with the session; what the window
// shows of them is reported through the signals. No widgets; GUI thread only.
//
// A run lasts from the first file queued into an idle queue until no file is queued or
// running any more; files queued meanwhile ("Send File" while it runs) join it. A run that
// holds more than one file is a queue: it is announced once, its numbers (QueueSummary) are
// reported a few times a second, and its end is announced with its counts.
//
// A send that ends without its end (the connection went, or the program closes) is remembered
// per peer (UnfinishedSends): its row offers "Retry", and when the same peer connects again
// the queue takes it up by itself.
class SendQueue : public QObject {
    Q_OBJECT
public:
    // A file chosen for sending. A file of a chosen folder keeps where it lies in it: a peer
    // that says "tree" rebuilds the folder, any other gets the file under its own name.
    struct Choice {
        QString path;
        QString folder;         // the chosen folder's own name; empty for a file chosen alone
        QString relative_path;  // '/'-separated, below that folder; empty for a file alone
        std::uint32_t tree = 0; // one per folder chosen: its files arrive in one folder
        bool is_folder = false; // an empty folder of it (sent to a "tree" peer only)
    };
    struct Entry {
        int transfer_id;
        QString path;
        std::uint64_t size;
        QString folder;
        QString relative_path;
        bool no_resume = false; // the receiver's part was not this file's beginning
        std::uint32_t tree = 0;
        bool is_folder = false;
    };

    // `unfinished_file` keeps the unfinished sends across runs (empty: in memory only).
    SendQueue(TransferSession &session, RetiredThreads &retired, QObject *parent = nullptr,
              const QString &unfinished_file = UnfinishedSends::default_file());
    SendQueue(const SendQueue &) = delete;
    SendQueue &operator=(const SendQueue &) = delete;

    // The files that the next "Send File" queues (with them, the empty folders of a chosen
    // folder, which are not counted here).
    void choose(const QStringList &paths);
    void choose(const std::vector<Choice> &choices);
    const QStringList &chosen() const { return chosen_paths; }

    // Queues every chosen file (each reported by `queued`) and starts the first unless a send
    // runs. The choice is used up. Returns why files could not be queued (a size that cannot
    // be read); those take a transfer id but get no row. Nothing happens while not connected.
    QStringList queue_chosen();
    // Queues one file; false (and nothing queued) when its size cannot be read. With
    // `transfer_id` (not -1) it goes on in that row instead of a new one.
    bool push(const Choice &choice, QString *error = nullptr, int transfer_id = -1);

    // Starts queued files while connected, none is registered and the queue is not halted.
    void start_next();

    // The user's Cancel on the row of transfer_id. A queued file is taken out at once; a
    // running send is told to stop, and its row ends "Cancelled" when its worker has ended.
    // False when transfer_id is no send of ours (nor one that has ended).
    bool cancel_send(int transfer_id);

    // The connection is going (teardown or shutdown): no further file starts, and the files
    // still queued end with `reason`. Ends once a new connection is set up (resume).
    void halt(const QString &reason);
    // A connection has been set up: the queue may start files again, and takes up first the
    // files left unfinished with this peer (when it says who it is).
    void resume();
    // The user's "Retry" on the row of a send that ended without its end: queued again, in
    // that row. False when not connected or the row offers no retry.
    bool retry(int transfer_id);
    // Shutdown: what the workers still report changes nothing any more.
    void shut_down();

    bool halted() const { return is_halted; }
    bool contains(int transfer_id) const;
    bool nothing_queued() const { return entries.empty(); }
    std::size_t queued_count() const { return entries.size(); }
    // The files waiting for their turn, in order.
    const std::deque<Entry> &waiting() const { return entries; }
    // Nothing queued and no send registered.
    bool is_idle() const;
    // "Send File" is offered: connected and files chosen; they join a running queue.
    bool can_send() const;
    // The run has held more than one file: its files end without a word each.
    bool queue_running() const { return run_active && run_is_queue; }
    // The numbers of the current run (or of the last one, once it has ended).
    const QueueSummary &summary() const { return run; }
    // How often the queue's line is brought up to date.
    static constexpr int SUMMARY_INTERVAL_MS = 500;

signals:
    // A file joined the queue: its row, "Queued" (a row that exists already, when a file
    // that ended without its end goes on in it).
    void queued(int transfer_id, const QString &name, std::uint64_t size);
    // A queued file begins: its worker runs.
    void send_started(int transfer_id);
    void send_progress(int transfer_id, qint64 sent, qint64 total);
    // The receiver held the first `offset` bytes: only the rest is sent.
    void send_resumed(int transfer_id, qint64 offset);
    // The file has been sent whole: its row is complete, and "File sent" is due.
    void send_completed(int transfer_id);
    // The send has ended without the file: `reason` in the worker's words.
    void send_failed(int transfer_id, const QString &reason);
    // The user cancelled the send. `final`: nothing more comes for the row (a running send
    // reports once more, final, when its worker has ended).
    void send_cancelled(int transfer_id, bool final);
    // A worker could not be started; its row has failed with the same text.
    void start_failed(const QString &error);
    // Whether "Send File" is offered now (can_send), after anything that may change it.
    void send_possible_changed(bool possible);
    // The run has come to hold more than one file: `files` of `bytes` in all so far.
    void queue_started(int files, std::uint64_t bytes);
    // That run has ended: every file of it sent, failed or cancelled.
    void queue_ended(int sent, int failed, int cancelled);
    // The queue's line: QueueSummary's text while a queue runs, empty once it has ended.
    void summary_changed(const QString &text);
    // The send of transfer_id ended without its end: its row offers "Retry" (or, with
    // `offered` false, no longer does: it has been queued again).
    void retry_offered(int transfer_id, bool offered);

private:
    void start_entry(const Entry &entry);
    void worker_ended(int transfer_id, FileTransferManager *worker, bool complete,
                      const QString &error);
    void update_send_possible();
    // The run's bookkeeping: a file joins, a file ends, the run may end.
    void file_joined(std::uint64_t size);
    void file_ended(QueueSummary::Outcome outcome, std::uint64_t sent, std::uint64_t size);
    void end_run_if_idle();
    // Tells a peer that says "queue" where the queue stands (XQUEUE).
    void announce_queue(extension::QueueState::State state);
    void report_summary();
    // Who the current peer is, or empty when it does not say.
    QByteArray peer_instance() const;
    // What is remembered of `path` for the current peer; nothing when the peer does not say
    // who it is or the file cannot be read.
    std::optional<UnfinishedSend> unfinished_of(const Entry &entry) const;
    // The current peer rebuilds a chosen folder as a tree.
    bool peer_takes_trees() const;
    void remember(int transfer_id, const UnfinishedSend &send);
    void requeue(const UnfinishedSends::Taken &taken);

    TransferSession &session;
    RetiredThreads &retired;
    QStringList chosen_paths;
    std::vector<Choice> chosen_items; // the same files, with where they lie in a folder
    std::deque<Entry> entries;
    std::set<int> user_cancelled; // running sends that the user cancelled
    UnfinishedSends unfinished;
    std::map<int, UnfinishedSend> started_sends; // the file of each started send, as announced
    bool is_halted = false;
    bool is_shut_down = false;

    struct Running {
        int transfer_id;
        std::uint64_t size;
        std::uint64_t sent;
    };
    std::optional<Running> running; // the file whose worker has not reported its end
    QueueSummary run;
    bool run_active = false;
    bool run_is_queue = false;
    std::uint32_t queue_id = 0; // the current (or last) queue's, as the receiver hears it
    bool queue_grown = false;   // files joined the queue since the receiver last heard of it
    QElapsedTimer run_clock;
    QTimer summary_timer;
};
