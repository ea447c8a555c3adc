#pragma once

// The thread that writes received files, so that a disk that stalls (writeback of a large
// file, a slow stick) holds up neither the window nor the reading of chat and
// acknowledgements beyond the write backlog.
//
// The window hands everything over in the order in which the packets arrived: a file once it
// has been created (open), its chunks (write), its end (finish: "finished" once the data is
// on its way to the disk and the file is closed; close_when_written: the same without a
// report), or its dropping (discard: what is queued is let go of at once, the file is closed
// after the write under way). Files are named by their
// transfer id.
//
// Who waits for whom, so that no wait cycle can form:
// - The packet listener waits for the write backlog to fall below its limit before it reads
//   a chunk's payload (net/write_backlog.h). The backlog falls when this thread has written a
//   chunk, or when the window discards a file's queued chunks (a cancel, a newer FILE_START,
//   the end of the connection, shutdown) or this thread drops those of a failed file; stop()
//   also wakes the listener. Every queued chunk leaves the backlog by one of these ways.
// - This thread waits only for the disk, for its own queue and for the digest of a large
//   partial file (transfer/write_digest.h), whose own thread waits only for chunks from this
//   one. It never waits for the window, the listener or the network, and its lock is held
//   only to move jobs in and out, never during a write.
// - A chunk that the listener writes itself (write_here) is one more job of this kind, done on
//   the listener's thread while this one is idle: it waits for the disk (and the digest's
//   thread) only. This thread waits for that write to end before its next job. The listener
//   waits for this thread only while it has nothing but chunks to write (at most the write
//   backlog, which waits for the disk alone); behind any other job it queues. So neither
//   waits for the other in turn.
// - The window never waits for this thread while it runs (queueing takes the lock for a
//   moment; finish and failures are reported by queued signals), except at shutdown, with a
//   bound, for the one write that may be under way.
// - While our listener waits, it does not read the peer's packets: its FILE_ACK for a send of
//   ours, its chat. Our send worker then waits longer for that FILE_ACK, but nothing that
//   empties the backlog waits for our send worker, the peer or our window: the disk alone
//   lets the listener go on. The peer's send worker waits for our TCP window, and the
//   peer's listener and window go on meanwhile (their own sends to us go out through the
//   socket's posting queue, which never waits). So every wait ends when this computer's disk
//   moves, whatever the peer does.
// - A resumed part adds no wait of another kind: its kept bytes are read back here, as one more
//   job of this thread that waits only for the disk (minutes for a large part). The window has
//   already answered XFILE_ACK before that job runs, so the sender's acknowledgement time-out
//   is not running; the sender then reads its own first bytes on its worker thread, and its
//   chunks only follow its XFILE_PREFIX, so they arrive while this thread is still hashing or
//   after it; meanwhile they fill the backlog and hold up the listener as any chunk would,
//   which the disk alone ends. Neither side waits for the other's hashing with a time-out.

#include <atomic>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QThread>

#include "common/call_gate.h"
#include "net/extension_packet.h"
#include "net/write_backlog.h"
#include "transfer/resume_records.h"
#include "transfer/write_digest.h"

class FileWriter : public QThread {
    Q_OBJECT
public:
    explicit FileWriter(std::int64_t backlog_limit = WriteBacklog::DEFAULT_LIMIT,
                        QObject *parent = nullptr);
    // Drops whatever is queued and waits for the thread.
    ~FileWriter() override;

    // Shared with the packet listener that reads the chunks.
    const std::shared_ptr<WriteBacklog> &backlog() const { return queued_bytes; }
    // Passed by every call of write_here or write from a packet listener's thread (the chunk
    // route), which may come after this writer has stopped: closed by stop(), and the
    // thread waits, before it ends, for the calls inside (FileWriter::write_here waits only
    // for the disk and this thread's queue), so that the writer is never deleted under one.
    const std::shared_ptr<CallGate> &listener_gate() const { return listener_calls; }

    // Everything below is called on the window's thread and returns at once.
    // Takes over `file` (open for writing, at `path`) as transfer_id.
    void open(int transfer_id, std::unique_ptr<QFile> file, const QString &path);
    // The same for a partial file ("name.part") from a peer that confirms its files: its
    // bytes are hashed as they are written, and finish_part() ends it.
    // A part that goes on from `offset` (a resume) first has its kept bytes read back into
    // the digest, on this thread, and takes no chunk before check_prefix() has found them to
    // be the sender's. While it comes in, how far it got is saved in `records` under `key`
    // (before its first chunk, then at most about once a second, and when it closes).
    void open_part(int transfer_id, std::unique_ptr<QFile> file, const QString &path,
                   const QString &final_name, std::uint64_t offset = 0,
                   std::shared_ptr<ResumeRecords> records = nullptr,
                   std::optional<ResumeKey> key = std::nullopt);
    // XFILE_PREFIX: the sender's digest of the first `offset` bytes. Different from ours: the
    // file is closed as it is, its chunks are dropped, and prefix_mismatch() is emitted.
    void check_prefix(int transfer_id, const extension::Digest &expected);
    // Appends to the file, after what was queued before.
    void write(int transfer_id, const QByteArray &data);
    // The same from the packet listener's thread (the chunk route): written there and then,
    // from the buffer the chunk was received into, when nothing is queued or being written;
    // otherwise queued as write() does. A chunk of a file that has been dropped meanwhile is
    // let go of, like any write after the drop.
    void write_here(int transfer_id, const QByteArray &data);
    // After the queued chunks: checks that the file is still the one at its path, closes it
    // and emits finished().
    void finish(int transfer_id);
    // After the queued chunks of a partial file: closes it and compares its digest with the
    // sender's. The same (and `complete`: every announced byte came): renamed to
    // `final_name`, or the first free "{base}_{c}{ext}", never over anything; else removed.
    // Reported by part_finished().
    void finish_part(int transfer_id, const extension::Digest &expected, bool complete);
    // Closes the file after its queued chunks, without a report (the peer cancelled it: what
    // arrived stays).
    void close_when_written(int transfer_id);
    // Drops the file's queued chunks (and a pending finish) and closes it after the write
    // under way, if any. Returns the bytes that the file will hold: those written and the
    // one write under way.
    // With `remove_part`, a partial file is removed once closed, with its resume record (a
    // cancel by either user keeps nothing). With `remove_if_empty`, a file that holds nothing
    // then is removed (a replaced announcement leaves no name behind).
    std::uint64_t discard(int transfer_id, bool remove_part = false, bool remove_if_empty = false);
    // Drops everything; the thread ends after the write under way and closes every file.
    void stop();
    // Tests: while held, nothing queued is written (the disk seems to stand still).
    void hold(bool held);
    // Tests: the next chunk written to a file that already holds `from_byte` bytes has its
    // first byte changed, as if it had been damaged on its way (it is hashed as written).
    void damage_next_write(std::uint64_t from_byte = 0) { damage_from = std::int64_t(from_byte); }

signals:
    // A write failed: the file is closed, what follows of it is dropped. Its finish, if one is
    // asked for, reports the same error.
    void write_failed(int transfer_id, const QString &error);
    // The file's end: `error` empty when every byte was handed to the system, the file was
    // closed without error and is still there under its name.
    void finished(int transfer_id, const QString &error);
    // A partial file's end: `error` as for finished() (the part then stays as it is);
    // otherwise `digest` (32 bytes) of what was written, `same` when it matched the sender's
    // and the file was renamed to `path`; else the part has been removed.
    void part_finished(int transfer_id, const QString &error, const QByteArray &digest, bool same,
                       const QString &path);
    // A resumed part's kept bytes are not the beginning of the sender's file (or could not be
    // read back): nothing was appended to it.
    void prefix_mismatch(int transfer_id, const QString &why);

protected:
    void run() override;

private:
    struct Job {
        enum Kind { Open, Write, Finish, Close, Prefix } kind = Write;
        int id = -1;
        QByteArray data;
        std::unique_ptr<QFile> file;            // Open
        QString path;                           // Open
        QString final_name;                     // Open: a partial file's name once complete
        bool part = false;                      // Open, Finish: a partial file
        extension::Digest expected{};           // Finish of a partial file
        bool complete = false;                  // Finish of a partial file
        std::uint64_t offset = 0;               // Open of a resumed part
        bool remove = false;                    // Close: the part and its record go
        std::shared_ptr<ResumeRecords> records; // Open
        std::optional<ResumeKey> key;           // Open
        bool remove_if_empty = false;           // Close: nothing written, it goes
    };
    struct File {
        std::unique_ptr<QFile> file;
        QString path;
        QString error;                   // the first failure; the file has then been closed
        std::optional<WriteDigest> hash; // a partial file's bytes so far
        QString final_name;
        bool awaiting_prefix = false; // resumed: no chunk before the prefix is checked
        std::uint64_t written = 0;    // bytes in the file
        std::shared_ptr<ResumeRecords> records;
        std::optional<ResumeKey> key;
    };

    void push(Job job);
    // On the writer's thread.
    void perform(Job &job);
    void append(int id, File &target, const QByteArray &data);
    QString close(File &target, bool check);
    void finish_part_file(int id, File &target, const Job &job);

    std::shared_ptr<WriteBacklog> queued_bytes;
    std::shared_ptr<CallGate> listener_calls = std::make_shared<CallGate>();
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    // Bytes written or being written, per file still open: what a discard leaves behind.
    std::map<int, std::uint64_t> committed;
    bool stopping = false;
    bool held = false;
    // A job or a write_here under way: whoever set it has `files` to itself.
    bool busy = false;
    bool writing = false;          // this thread's job under way is a chunk
    std::size_t queued_writes = 0; // the chunks in `jobs`
    int waiting_here = 0;          // write_here calls waiting for the chunks before theirs
    std::condition_variable idle;  // for them
    std::atomic<std::int64_t> damage_from{-1}; // none

    std::map<int, File> files; // whoever holds `busy`
};

// Whether `file`, open at `path`, is still there under that name: not removed (its link count
// above 0) and not replaced. True where the system cannot tell.
bool still_at_path(const QFile &file, const QString &path);
