#include <QtTest>

#include "transfer/receive_queue_log.h"

using Outcome = ReceiveQueueLog::Outcome;
using State = extension::QueueState::State;

namespace {

extension::QueueState state(std::uint32_t id, State s, std::uint32_t files)
{
    return extension::QueueState{id, s, files, std::uint64_t(files) * 1024 * 1024};
}

QStringList lines(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(1).toString();
    return out;
}

} // namespace

// The receiver's chat lines for a queue, fed as the window feeds them: the peer's files as
// their rows start and end, and the sender's word on its queue.
class TestReceiveQueueLog : public QObject {
    Q_OBJECT
private slots:
    void one_start_and_one_end_line()
    {
        ReceiveQueueLog log;
        QSignalSpy told(&log, &ReceiveQueueLog::notice);
        // The file under way when the queue is announced is its first.
        log.file_started(1);
        log.queue_state(state(7, State::Running, 3));
        QCOMPARE(lines(told), QStringList{"Receiving 3 files (3.00 MB)"});
        QVERIFY(log.in_queue(1));
        log.file_ended(1, Outcome::Sent);
        log.file_started(2);
        log.file_ended(2, Outcome::Cancelled); // declined
        // Files join the running queue: no new line.
        log.queue_state(state(7, State::Running, 5));
        log.file_started(3);
        log.file_ended(3, Outcome::Failed);
        log.file_started(4);
        log.file_ended(99, Outcome::Sent); // a send of ours
        // The sender has ended, and one of the five never came; the last file is still
        // being written.
        log.queue_state(state(7, State::Ended, 5));
        QCOMPARE(told.size(), 1);
        log.file_ended(4, Outcome::Sent);
        QCOMPARE(lines(told),
                 (QStringList{"Receiving 3 files (3.00 MB)",
                              "Queue received: 2 received, 1 failed, 2 cancelled or declined"}));
        QCOMPARE(told.at(1).at(0).toString(), QStringLiteral("orange"));
        QVERIFY(log.in_queue(4));
        // A file after the end is a file of its own again.
        log.file_started(5);
        QVERIFY(!log.in_queue(5));
        log.queue_state(state(7, State::Ended, 5));
        QCOMPARE(told.size(), 2);
    }

    void connection_lost_mid_queue()
    {
        ReceiveQueueLog log;
        QSignalSpy told(&log, &ReceiveQueueLog::notice);
        log.queue_state(state(1, State::Running, 4));
        log.file_started(10);
        log.file_ended(10, Outcome::Sent);
        log.file_started(11);
        log.connection_ended();
        // Rows that the teardown ends afterwards change nothing.
        log.file_ended(11, Outcome::Failed);
        QCOMPARE(lines(told),
                 (QStringList{"Receiving 4 files (4.00 MB)",
                              "Queue cut short by the lost connection: 1 received, 0 failed, 0 "
                              "cancelled or declined, 3 not received"}));
        QCOMPARE(told.at(1).at(0).toString(), QStringLiteral("red"));
        // The next connection starts with nothing open: its queue does not wait for file 11.
        log.queue_state(state(2, State::Running, 2));
        log.queue_state(state(2, State::Ended, 2));
        QCOMPARE(lines(told).last(),
                 QStringLiteral("Queue received: 0 received, 0 failed, 2 cancelled or declined"));
    }

    void single_files_keep_their_lines()
    {
        ReceiveQueueLog log;
        QSignalSpy told(&log, &ReceiveQueueLog::notice);
        log.file_started(1);
        log.file_ended(1, Outcome::Sent);
        log.file_started(2);
        log.file_ended(2, Outcome::Sent);
        // An end of a queue never announced says nothing.
        log.queue_state(state(3, State::Ended, 2));
        log.connection_ended();
        QVERIFY(told.isEmpty());
        QVERIFY(!log.in_queue(1));
        QVERIFY(!log.in_queue(2));
    }
};

QTEST_GUILESS_MAIN(TestReceiveQueueLog)
#include "test_receive_queue_log.moc"
