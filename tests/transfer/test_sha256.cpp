#include <QTemporaryDir>
#include <QTest>

#include "transfer/chunk_hasher.h"
#include "transfer/sha256.h"
#include "transfer/write_digest.h"

class TestSha256 : public QObject {
    Q_OBJECT
private slots:
    void known_digests_data();
    void known_digests();
    void file_prefix();
    void chunks_hashed_beside_the_sender();
    void chunks_hashed_beside_the_writer_data();
    void chunks_hashed_beside_the_writer();
};

void TestSha256::known_digests_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("hex");
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

void TestSha256::known_digests()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, hex);
    // For "abc" the split is at 3 / 2 = 1, so "a" goes in first and "bc" second; for the empty
    // input both updates have length 0.
    Sha256 hash;
    // In two pieces, as a stream arrives.
    hash.update(input.constData(), static_cast<std::size_t>(input.size() / 2));
    hash.update(input.constData() + input.size() / 2,
                static_cast<std::size_t>(input.size() - input.size() / 2));
    const extension::Digest digest = hash.finish();
    QCOMPARE(digest_text(digest, true), hex);
    // The short text is the first 16 hex digits, which are the first 8 bytes of the digest.
    QCOMPARE(digest_text(digest), hex.left(16));
}

void TestSha256::file_prefix()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("f.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("abcdef");
    file.close();
    // The first three bytes of "abcdef" are "abc", so the digest must be that of "abc".
    const FilePrefixDigest prefix = sha256_of_file(file.fileName(), 3);
    QVERIFY(prefix.ok);
    QCOMPARE(digest_text(prefix.digest, true),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Seven bytes are more than the six in the file: that is an error, not a shorter hash.
    QVERIFY(!sha256_of_file(file.fileName(), 7).ok);
    QVERIFY(sha256_of_file(file.fileName(), -1).ok);
    QVERIFY(!sha256_of_file(dir.filePath(QStringLiteral("missing")), 1).ok);
}

void TestSha256::chunks_hashed_beside_the_sender()
{
    // As the send worker uses it: a prefix hashed first, then chunks through two buffers that
    // are written again as soon as the hasher is done with them.
    QByteArray whole(5 * 1000 + 17, Qt::Uninitialized);
    for (int i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<char>(i * 131 + i / 7);
    Sha256 expected;
    expected.update(whole.constData(), static_cast<std::size_t>(whole.size()));

    constexpr int PREFIX = 17;
    Sha256 start;
    start.update(whole.constData(), PREFIX);
    ChunkHasher hasher(std::move(start));
    QByteArray buffers[2] = {QByteArray(1000, '\0'), QByteArray(1000, '\0')};
    // After the 17-byte prefix 5000 bytes are left: five chunks of 1000, in buffers 0, 1, 0, 1, 0.
    for (int at = PREFIX, n = 0; at < whole.size(); at += 1000, ++n) {
        QByteArray &buffer = buffers[n % 2];
        // With at most one chunk pending, the one handed over two rounds ago, in this same buffer,
        // is done and its bytes may be overwritten.
        hasher.wait_until_pending(1);
        const int size = std::min(1000, int(whole.size()) - at);
        std::copy(whole.constData() + at, whole.constData() + at + size, buffer.data());
        hasher.add(buffer.constData(), static_cast<std::size_t>(size));
    }
    QCOMPARE(digest_text(hasher.finish(), true), digest_text(expected.finish(), true));
    // Stopped with chunks still handed over: the object goes without waiting for them.
    ChunkHasher dropped;
    for (int i = 0; i < 64; ++i)
        dropped.add(whole.constData(), static_cast<std::size_t>(whole.size()));
}

void TestSha256::chunks_hashed_beside_the_writer_data()
{
    QTest::addColumn<int>("prefix");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<int>("chunk_size");
    constexpr int CHUNK = 256 << 10;
    constexpr int INLINE_CHUNKS = int(WriteDigest::INLINE_BYTES / CHUNK);
    QTest::newRow("small file") << 0 << 3 << 1000;
    QTest::newRow("exactly the inline part") << 0 << INLINE_CHUNKS << CHUNK;
    QTest::newRow("one chunk beyond it") << 0 << INLINE_CHUNKS + 1 << CHUNK;
    QTest::newRow("large, uneven chunks") << 0 << 3 * INLINE_CHUNKS << CHUNK - 7;
    QTest::newRow("resumed part") << 12345 << 2 * INLINE_CHUNKS << CHUNK;
}

void TestSha256::chunks_hashed_beside_the_writer()
{
    // As the file writer uses it: each chunk handed over before its write, a digest asked for
    // midway (a resumed part's check) and at the end; the chunks are the reader's buffers,
    // which it writes again only once nobody else holds them.
    QFETCH(int, prefix);
    QFETCH(int, chunks);
    QFETCH(int, chunk_size);
    QByteArray block(chunk_size, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 + 7);

    Sha256 expected;
    Sha256 start;
    const QByteArray kept(prefix, 'k');
    start.update(kept.constData(), kept.size());
    expected.update(kept.constData(), kept.size());
    WriteDigest digest(std::move(start));
    std::vector<QByteArray> buffers;
    for (int n = 0; n < chunks; ++n) {
        QByteArray chunk = block;
        chunk[0] = char(n); // each chunk its own bytes
        digest.add(chunk);
        expected.update(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        digest.written();
        buffers.push_back(chunk);
        // Beyond the last few chunks written, none is held by the digest any more.
        const int lag = static_cast<int>(WriteDigest::LAG_CHUNKS);
        if (n >= lag)
            QVERIFY2(buffers[n - lag].isDetached(), qPrintable(QString::number(n)));
        if (n == chunks / 2)
            QCOMPARE(digest_text(digest.so_far(), true), digest_text(expected.so_far(), true));
    }
    QCOMPARE(digest_text(digest.finish(), true), digest_text(expected.finish(), true));
    // It starts again: the next file's digest owes nothing to this one.
    digest.add(block);
    digest.written();
    Sha256 alone;
    alone.update(block.constData(), static_cast<std::size_t>(block.size()));
    QCOMPARE(digest_text(digest.finish(), true), digest_text(alone.finish(), true));
}

QTEST_APPLESS_MAIN(TestSha256)
#include "test_sha256.moc"
