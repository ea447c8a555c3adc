// The sends that ended without their end: kept per peer across runs, offered again on their
// rows and to the same peer when it is back.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "support/test_env.h"
#include "transfer/unfinished_sends.h"

namespace {

// 16 bytes each, written as 32 hex digits in the saved list.
const QByteArray PEER_A(16, 'a');
const QByteArray PEER_B(16, 'b');

// The root path makes the path absolute on each system. Size and time are fixed, so two calls with
// the same arguments give equal sends, which the comparisons below depend on.
UnfinishedSend send_of(const QByteArray &peer, const QString &path)
{
    return UnfinishedSend{peer, QDir::rootPath() + path, 1000, 1700000000000};
}

} // namespace

class TestUnfinishedSends : public QObject {
    Q_OBJECT
private slots:
    void retry_and_reconnect();
    void outlive_the_program();
    void untrusted_file_data();
    void untrusted_file();
};

// Follows one list through its ways out: by row, by peer and by the send itself.
void TestUnfinishedSends::retry_and_reconnect()
{
    UnfinishedSends sends{QString()};
    sends.remember(3, send_of(PEER_A, "one"));
    sends.remember(5, send_of(PEER_B, "two"));
    sends.remember(7, send_of(PEER_A, "three"));
    // It joins the entry of row 3 instead of adding one: four calls leave three entries, and both
    // rows offer Retry.
    sends.remember(9, send_of(PEER_A, "one")); // the same file failed again
    QCOMPARE(sends.size(), std::size_t(3));
    QVERIFY(sends.offers_retry(3) && sends.offers_retry(9) && !sends.offers_retry(4));

    // Retry on a row takes that file out.
    const auto retried = sends.take_row(5);
    QVERIFY(retried);
    QVERIFY(retried->send == send_of(PEER_B, "two"));
    QVERIFY(!sends.take_row(5));

    // The same peer back: its files, oldest first, with the rows that offered them.
    const auto taken = sends.take_peer(PEER_A);
    QCOMPARE(taken.size(), std::size_t(2));
    QVERIFY(taken[0].send == send_of(PEER_A, "one"));
    // "one" keeps its place from row 3 although it was remembered again at row 9, so it still
    // comes before "three" of row 7.
    QCOMPARE(taken[0].rows, (std::vector<int>{3, 9}));
    QVERIFY(taken[1].send == send_of(PEER_A, "three"));
    QCOMPARE(sends.size(), std::size_t(0));
    QVERIFY(!sends.offers_retry(3));
    QVERIFY(sends.take_peer(PEER_A).empty());
    QVERIFY(sends.take_peer(QByteArray()).empty());

    sends.remember(11, send_of(PEER_A, "one"));
    // Found by the send's own values; no row number is needed.
    sends.forget(send_of(PEER_A, "one"));
    QCOMPARE(sends.size(), std::size_t(0));
}

// Two objects on the same file stand for two runs of the program.
void TestUnfinishedSends::outlive_the_program()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sends.json"));
    {
        // The inner scope destroys the first list before the second one reads the file.
        UnfinishedSends sends(file);
        sends.remember(1, send_of(PEER_A, "one"));
        UnfinishedSend in_tree = send_of(PEER_B, "two");
        in_tree.folder = QStringLiteral("photos");
        in_tree.relative_path = QStringLiteral("2024/two");
        // Above 2147483647, the largest signed 32-bit value, so a detour through a signed int
        // would show in the comparison below.
        in_tree.tree = 4000000000u;
        sends.remember(2, in_tree);
        UnfinishedSend empty_folder = send_of(PEER_A, "empty");
        empty_folder.folder = QStringLiteral("photos");
        empty_folder.relative_path = QStringLiteral("empty");
        empty_folder.is_folder = true;
        sends.remember(3, empty_folder);
    }
    UnfinishedSends sends(file);
    sends.load();
    QCOMPARE(sends.size(), std::size_t(3));
    // Rows are the old run's: none offers Retry now.
    QVERIFY(!sends.offers_retry(1));
    const auto taken = sends.take_peer(PEER_B);
    QCOMPARE(taken.size(), std::size_t(1));
    // Where it lies in its chosen folder comes back with it.
    QCOMPARE(taken[0].send.folder, QStringLiteral("photos"));
    QCOMPARE(taken[0].send.relative_path, QStringLiteral("2024/two"));
    QCOMPARE(taken[0].send.tree, 4000000000u);
    QVERIFY(!taken[0].send.is_folder);
    QVERIFY(taken[0].rows.empty());
    const auto folder = sends.take_peer(PEER_A);
    QCOMPARE(folder.size(), std::size_t(2));
    // Index 1, because "one" was remembered before the empty folder and the order survives the
    // file.
    QVERIFY(folder[1].send.is_folder && folder[1].send.relative_path == QLatin1String("empty"));
}

// "kept" is the number of entries left after loading; 0 also means that the file must be gone.
void TestUnfinishedSends::untrusted_file_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kept");
    const QString removed =
        QStringLiteral("FILE SEND: Unfinished sends in sends.json ignored and removed: ");
    // The JSON text breaks off inside the array, so it cannot be parsed at all.
    QTest::newRow("corrupt") << QByteArray("{\"version\":1,\"sends\":[")
                             << removed + "it is not a valid list of sends" << 0;
    QTest::newRow("unknown version")
        << QByteArray("{\"version\":9,\"sends\":[]}") << removed + "its version is not known" << 0;
    const QByteArray good = "{\"peer\":\"" + PEER_A.toHex() + "\",\"path\":\"" +
                            QDir::rootPath().toUtf8() + "x\",\"size\":\"5\",\"mtime_ms\":\"7\"}";
    // The good entry survives its bad neighbour. The bad one has both a one-byte peer and a
    // relative path, so this row does not tell which of the two rejects it.
    QTest::newRow("one entry not valid")
        << QByteArray(
               "{\"version\":1,\"sends\":[" + good +
               ",{\"peer\":\"00\",\"path\":\"relative\",\"size\":\"5\",\"mtime_ms\":\"7\"}]}")
        << QStringLiteral("FILE SEND: 1 unfinished sends in sends.json ignored: not valid") << 1;
}

void TestUnfinishedSends::untrusted_file()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, line);
    QFETCH(int, kept);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sends.json"));
    {
        // The file object goes out of scope before the load, so its buffered bytes have reached
        // the file by then.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    // Has to exist before load(), whose message it collects.
    ConsoleCapture console;
    UnfinishedSends sends(file);
    sends.load();
    // Compares the whole list, so a second message would fail the test too.
    QCOMPARE(console.lines(), QStringList{line});
    QCOMPARE(int(sends.size()), kept);
    // With "corrupt" kept is 0 and the file must be removed; with one good entry it must stay.
    QCOMPARE(QFile::exists(file), kept > 0);
}

QUILLMOOR_TEST_MAIN(TestUnfinishedSends)
#include "test_unfinished_sends.moc"
