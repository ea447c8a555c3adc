#include <QtTest>

#include <cstdint>

#include "transfer/queue_summary.h"

namespace {

constexpr qint64 MIB = qint64(1) << 20;

} // namespace

// The numbers of a run of the send queue and the line they make.
class TestQueueSummary : public QObject {
    Q_OBJECT

private slots:
    // sizes: the files of the run. ended: how each of the first files ended, in order: "S"
    // sent whole, "F<n>" failed and "C<n>" cancelled after n bytes. running: bytes of the next
    // file sent so far. ms: when the speed is taken (all bytes moved since 0), 0 for never.
    void line_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QString>("ended");
        QTest::addColumn<qint64>("running");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("line");

        QTest::newRow("nothing sent yet, no speed") << QList<qint64>{1000, 3000} << "" << qint64(0)
                                                    << qint64(0) << "0 of 2 files, 0.0 of 3.9 KB";
        QList<qint64> forty;
        for (int i = 0; i < 40; ++i)
            forty << 87 * MIB;
        QTest::newRow("a long queue under way")
            << forty << "S,S,S,S,S,S,S,S,S,S,S,S,S,S" << qint64(0) << qint64(14329)
            << "14 of 40 files, 1.2 of 3.4 GB, 85 MB/s, about 27 s left";
        QTest::newRow("a running file counts its bytes")
            << QList<qint64>{100 * MIB} << "" << qint64(17 * MIB / 2) << qint64(1000)
            << "0 of 1 files, 8.5 of 100.0 MB, 8.5 MB/s, about 11 s left";
        QTest::newRow("a running file never counts beyond its size")
            << QList<qint64>{400, 400} << "" << qint64(5000) << qint64(0)
            << "0 of 2 files, 400 of 800 B";
        QTest::newRow("unsent bytes leave the total")
            << QList<qint64>{300, 300, 300} << "S,F100,C0" << qint64(0) << qint64(0)
            << "3 of 3 files, 400 of 400 B";
        QTest::newRow("no time left without a speed of a byte a second")
            << QList<qint64>{10} << "" << qint64(0) << qint64(5000)
            << "0 of 1 files, 0 of 10 B, 0 B/s";
        QTest::newRow("hours left")
            << QList<qint64>{qint64(500) << 30} << "" << qint64(MIB) << qint64(1000)
            << "0 of 1 files, 0.0 of 500.0 GB, 1.0 MB/s, about 142 h 13 min left";
    }
    void line()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QString, ended);
        QFETCH(qint64, running);
        QFETCH(qint64, ms);
        QFETCH(QString, line);

        QueueSummary summary;
        summary.sample(0);
        for (const qint64 size : sizes)
            summary.add_file(static_cast<std::uint64_t>(size));
        int next = 0;
        for (const QString &end : ended.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const auto size = static_cast<std::uint64_t>(sizes.at(next++));
            const auto sent = static_cast<std::uint64_t>(end.mid(1).toLongLong());
            if (end.startsWith(QLatin1Char('S')))
                summary.file_ended(QueueSummary::Outcome::Sent, size, size);
            else
                summary.file_ended(end.startsWith(QLatin1Char('F'))
                                       ? QueueSummary::Outcome::Failed
                                       : QueueSummary::Outcome::Cancelled,
                                   sent, size);
        }
        if (running > 0)
            summary.progress(static_cast<std::uint64_t>(running),
                             static_cast<std::uint64_t>(sizes.at(next)));
        if (ms > 0)
            summary.sample(ms);
        QCOMPARE(summary.text(), line);
    }

    void speed_is_smoothed_and_sampled_at_most_every_quarter_second()
    {
        QueueSummary summary;
        summary.add_file(std::uint64_t(1) << 40);
        summary.sample(0);
        QVERIFY(!summary.bytes_per_second());
        // 10 MiB a second for ten seconds, sampled four times a second.
        for (int ms = 250; ms <= 10000; ms += 250) {
            summary.progress(static_cast<std::uint64_t>(10 * MIB) * ms / 1000, std::uint64_t(1)
                                                                                   << 40);
            summary.sample(ms);
        }
        QCOMPARE(qRound64(*summary.bytes_per_second()), 10 * MIB);
        // A sample closer than a quarter second to the last is not taken.
        summary.progress(static_cast<std::uint64_t>(101 * MIB), std::uint64_t(1) << 40);
        summary.sample(10100);
        QCOMPARE(qRound64(*summary.bytes_per_second()), 10 * MIB);
        // A second with 1 MiB moved brings the speed down gradually, not to 1 MiB/s at once.
        summary.sample(11000);
        const double after_stall = *summary.bytes_per_second();
        QVERIFY2(after_stall > 5.0 * MIB && after_stall < 10.0 * MIB,
                 qPrintable(QString::number(after_stall)));
    }
};

QTEST_GUILESS_MAIN(TestQueueSummary)
#include "test_queue_summary.moc"
