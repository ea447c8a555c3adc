/*
 * Writes a file with known bytes, has ReadAhead deliver it in chunks and compares what arrives
 * with the bytes written. One test walks a table of sizes and offsets, giving each chunk back as
 * soon as it is copied. The other holds several chunks at once and checks them again after each
 * further one. Both rely on the same handshake: next() lends a buffer, and its data may be used
 * only until release() returns it.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "transfer/read_ahead.h"

// A large file's chunks, read ahead of the send worker: each in the file's order, cut at the
// size announced, the end of a file that shrank reported, and a buffer the worker still holds
// never read into again.
class TestReadAhead : public QObject {
    Q_OBJECT

    static QByteArray pattern(qint64 size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        // The i / 251 term makes neighbouring chunks differ. With i * 131 alone the bytes would
        // repeat every 256, so all 4096-byte chunks would be equal and a swapped one would pass.
        // Here byte 0 is 0 and byte 4096 is 16.
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        return bytes;
    }

    QString write_file(const QByteArray &bytes)
    {
        // The name is fixed, so each call replaces the file of the previous row or test. An empty
        // path returned tells the caller that opening or writing failed.
        const QString path = dir.filePath(QStringLiteral("source.bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    QTemporaryDir dir;

private slots:
    void chunks_in_order_data()
    {
        QTest::addColumn<qint64>("file_size");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<bool>("shrank");
        QTest::newRow("whole chunks")
            << qint64(64 * 1024) << qint64(0) << qint64(64 * 1024) << qint64(4096) << false;
        QTest::newRow("a short last chunk")
            << qint64(50001) << qint64(0) << qint64(50001) << qint64(4096) << false;
        // The total counts from the offset, not from the start of the file: 50001 - 12345 = 37656.
        QTest::newRow("from a resumed offset")
            << qint64(50001) << qint64(12345) << qint64(37656) << qint64(4096) << false;
        QTest::newRow("grown: cut at the size announced")
            << qint64(50001) << qint64(0) << qint64(30000) << qint64(4096) << false;
        QTest::newRow("shrank before its end")
            << qint64(20000) << qint64(0) << qint64(50001) << qint64(4096) << true;
        QTest::newRow("less than one chunk")
            << qint64(100) << qint64(0) << qint64(100) << qint64(4096) << false;
    }
    void chunks_in_order()
    {
        QFETCH(qint64, file_size);
        QFETCH(qint64, start);
        QFETCH(qint64, total);
        QFETCH(qint64, chunk);
        QFETCH(bool, shrank);
        QVERIFY(dir.isValid());
        const QByteArray bytes = pattern(file_size);
        const QString path = write_file(bytes);
        QVERIFY(!path.isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        // The start offset reaches ReadAhead only through the file's position, so the seek must
        // come before it is constructed.
        QVERIFY(file.seek(start));

        QByteArray got;
        bool ended_early = false;
        {
            ReadAhead ahead(file, total, static_cast<std::size_t>(chunk));
            while (got.size() < total) {
                const ReadAhead::Chunk next = ahead.next();
                QVERIFY2(next.size >= 0, qPrintable(next.error));
                // A size of 0 means the file ended before the total. In the shrunken row this
                // comes after 20000 of 50001 bytes, and without the break the loop would never
                // end.
                if (next.size == 0) {
                    ended_early = true;
                    break;
                }
                QVERIFY(next.size <= chunk);
                got.append(next.data, static_cast<qsizetype>(next.size));
                // Released only after append() has copied the bytes, since the buffer may be
                // refilled from then on.
                ahead.release();
            }
        }
        QCOMPARE(ended_early, shrank);
        const qint64 expected = std::min(total, file_size - start);
        QCOMPARE(got.size(), expected);
        QVERIFY(got == bytes.mid(start, expected));
    }

    // The worker holds every buffer but one: the reader fills only that one, and the chunks
    // held keep their bytes until they are given back.
    void held_buffers_keep_their_bytes()
    {
        QVERIFY(dir.isValid());
        constexpr qint64 CHUNK = 4096;
        const qint64 chunks = 8 * static_cast<qint64>(ReadAhead::DEPTH);
        const QByteArray bytes = pattern(chunks * CHUNK);
        const QString path = write_file(bytes);
        QVERIFY(!path.isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        ReadAhead ahead(file, bytes.size(), CHUNK);

        std::vector<ReadAhead::Chunk> held;
        qint64 next_index = 0;
        const auto take = [&] {
            held.push_back(ahead.next());
            QCOMPARE(held.back().size, CHUNK);
            ++next_index;
        };
        for (std::size_t i = 0; i + 1 < ReadAhead::DEPTH; ++i)
            take();
        while (next_index < chunks) {
            take();
            // Every chunk held still reads as its part of the file.
            for (std::size_t i = 0; i < held.size(); ++i) {
                // next_index is one past the newest chunk held. With four held and next_index at
                // 6, the oldest is chunk 2 and the newest chunk 5.
                const qint64 index = next_index - static_cast<qint64>(held.size() - i);
                QVERIFY(QByteArray(held[i].data, CHUNK) == bytes.mid(index * CHUNK, CHUNK));
            }
            // The release and the erase go together, so that held lists just the chunks not yet
            // given back, oldest first.
            ahead.release();
            held.erase(held.begin());
        }
    }
};

QTEST_GUILESS_MAIN(TestReadAhead)
#include "test_read_ahead.moc"
