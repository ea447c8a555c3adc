/*
 * Checks the byte layout of the extension packets and how strictly their decoders read it. The
 * round-trip slots fill a struct, encode it, decode the result and compare the fields. The refusal
 * test is table-driven: its data slot stores decoder calls as std::function values, and the test
 * slot then runs once per row and expects std::invalid_argument. Where payloads are spelled out as
 * bytes, multi-byte numbers are big-endian.
 */
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <QTest>

#include "net/extension_packet.h"

using namespace extension;

namespace {

// Fills the digest with seed, seed + 1 and so on, wrapping at 256, so digest_of(3) starts 3, 4, 5.
// Neighbouring bytes differ, which exposes a shifted or reordered copy that a constant fill would
// hide.
Digest digest_of(std::uint8_t seed)
{
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(seed + i);
    return d;
}

// Takes ints because a braced 0xff would be a narrowing error where char is signed. Building from
// a list also keeps zero bytes, where a string made from a plain literal would stop at the first
// one.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

} // namespace

Q_DECLARE_METATYPE(std::function<void()>)

class TestExtensionPacket : public QObject {
    Q_OBJECT
private slots:
    void capabilities_round_trip();
    void capabilities_skip_unknown_tags();
    void file_packets_round_trip();
    void rejects_malformed_data();
    void rejects_malformed();
    void unknown_reason_reads_as_user();
    void plausible_mtime_bounds();
};

void TestExtensionPacket::capabilities_round_trip()
{
    Capabilities caps;
    caps.tokens = {"ids", "confirm", "resume"};
    caps.instance = std::string(INSTANCE_BYTES, '\x7f');
    const Capabilities back = decode_capabilities(encode_capabilities(caps));
    QCOMPARE(back.version, VERSION);
    QVERIFY(back.tokens == caps.tokens);
    QVERIFY(back.instance == caps.instance);
    QVERIFY(back.has("confirm"));
    QVERIFY(!back.has("tls"));
}

void TestExtensionPacket::capabilities_skip_unknown_tags()
{
    // A later version's entry (tag 9) between two known ones, and a higher version.
    const std::string payload = bytes(
        {0, 7, 1, 0, 3, 'i', 'd', 's', 9, 0, 2, 0xff, 0xfe, 1, 0, 6, 'r', 'e', 's', 'u', 'm', 'e'});
    // After the version 0, 7, an entry is a tag, a two-byte length and a value. Tag 9 gives length
    // 2, so the decoder steps over 0xff 0xfe and lands on the next tag 1.
    const Capabilities caps = decode_capabilities(payload);
    QCOMPARE(caps.version, std::uint16_t(7));
    QVERIFY((caps.tokens == std::vector<std::string>{"ids", "resume"}));
    QVERIFY(caps.instance.empty());
}

void TestExtensionPacket::file_packets_round_trip()
{
    FileStart start;
    start.id = 0xfedcba98;
    start.size = 0xffffffffffffffffull;
    start.mtime_ms = 1765843200123;
    start.flags = FileStart::NO_RESUME;
    start.path = "folder/n\xc3\xa4me.bin";
    const FileStart s = decode_file_start(encode_file_start(start));
    QCOMPARE(s.id, start.id);
    QCOMPARE(s.size, start.size);
    QCOMPARE(s.mtime_ms, start.mtime_ms);
    QCOMPARE(s.flags, start.flags);
    QCOMPARE(s.path, start.path);
    QCOMPARE(s.tree, 0u);

    // In a tree, the tree id follows the path; an empty folder has no size.
    start.flags = FileStart::IN_TREE | FileStart::FOLDER;
    start.size = 0;
    start.tree = 0x0a0b0c0d;
    const std::string in_tree = encode_file_start(start);
    // The fixed fields take 23 bytes, the path 16 because its umlaut is two UTF-8 bytes, and the
    // tree id 4: 43 in all.
    QCOMPARE(in_tree.size(), 4 + 8 + 8 + 1 + 2 + start.path.size() + 4);
    const FileStart t = decode_file_start(in_tree);
    QCOMPARE(t.flags, start.flags);
    QCOMPARE(t.tree, start.tree);
    QCOMPARE(t.path, start.path);

    const FileAck a = decode_file_ack(encode_file_ack({7, 2254857830ull}));
    QCOMPARE(a.id, 7u);
    QCOMPARE(a.offset, 2254857830ull);

    const FileDigest d = decode_file_digest(encode_file_digest({9, digest_of(3)}));
    QCOMPARE(d.id, 9u);
    QVERIFY(d.digest == digest_of(3));

    const FileCancel c =
        decode_file_cancel(encode_file_cancel({11, Side::Receiver, CancelReason::NoSpace}));
    QCOMPARE(c.id, 11u);
    QVERIFY(c.side == Side::Receiver);
    QVERIFY(c.reason == CancelReason::NoSpace);

    const FileConfirm f = decode_file_confirm(encode_file_confirm({13, true, digest_of(5)}));
    QCOMPARE(f.id, 13u);
    QVERIFY(f.differs);
    QVERIFY(f.digest == digest_of(5));

    QCOMPARE(decode_file_id(encode_file_id(0x01020304)), 0x01020304u);

    // A queue's state: 17 bytes, its id, state, files and bytes in that order.
    const QueueState queue{0x0a0b0c0d, QueueState::State::Ended, 40, 0x0102030405060708ull};
    const std::string q = encode_queue_state(queue);
    // Ended is coded as 1, and 40 fills four bytes as 0, 0, 0, 40. Comparing with literal bytes
    // catches a change made to encoder and decoder alike, which a round trip would miss.
    QCOMPARE(q, bytes({0x0a, 0x0b, 0x0c, 0x0d, 1, 0, 0, 0, 40, 1, 2, 3, 4, 5, 6, 7, 8}));
    const QueueState back = decode_queue_state(q);
    QCOMPARE(back.id, queue.id);
    QVERIFY(back.state == QueueState::State::Ended);
    QCOMPARE(back.files, 40u);
    QCOMPARE(back.bytes, queue.bytes);
    // The 16 counts hex digits, not bytes: the first eight digest bytes, 0 to 7, give 16
    // characters.
    QCOMPARE(QString::fromStdString(digest_hex(digest_of(0), 16)),
             QStringLiteral("0001020304050607"));
}

void TestExtensionPacket::rejects_malformed_data()
{
    QTest::addColumn<std::function<void()>>("decode");
    // These locals are gone by the time the rows run, so the lambdas capture them by value; a
    // reference would dangle.
    const std::string ok_digest = encode_file_digest({1, digest_of(0)});
    const std::string ok_confirm = encode_file_confirm({1, false, digest_of(0)});
    const std::string ok_start = encode_file_start({1, 10, 0, 0, "a.bin"});
    QTest::newRow("capabilities: empty") << std::function<void()>([] { decode_capabilities(""); });
    QTest::newRow("capabilities: version 0") << std::function<void()>([] {
        decode_capabilities(bytes({0, 0}));
    });
    QTest::newRow("capabilities: entry cut short") << std::function<void()>([] {
        decode_capabilities(bytes({0, 1, 1, 0, 5, 'i', 'd'}));
    });
    QTest::newRow("capabilities: token with a space") << std::function<void()>([] {
        decode_capabilities(bytes({0, 1, 1, 0, 3, 'i', ' ', 's'}));
    });
    QTest::newRow("capabilities: empty token") << std::function<void()>([] {
        decode_capabilities(bytes({0, 1, 1, 0, 0}));
    });
    QTest::newRow("capabilities: instance of 3 bytes") << std::function<void()>([] {
        decode_capabilities(bytes({0, 1, 2, 0, 3, 1, 2, 3}));
    });
    QTest::newRow("capabilities: 65 tokens") << std::function<void()>([] {
        // An entry here is 4 bytes, so the payload is 2 + 65 * 4 = 262 bytes, well under 4096, and
        // only the number of tokens can be refused. The tokens are equal, so repeats count too.
        std::string p = bytes({0, 1});
        for (int i = 0; i < 65; ++i)
            p += bytes({1, 0, 1, 'x'});
        decode_capabilities(p);
    });
    QTest::newRow("capabilities: over 4096 bytes") << std::function<void()>([] {
        // The entry is well formed: its length 0x1000 is 4096, and an unknown tag would otherwise
        // be skipped. With 5 bytes in front the payload is 4101 bytes, so the size limit has to
        // refuse it.
        decode_capabilities(bytes({0, 1, 9, 0x10, 0}) + std::string(4096, 'x'));
    });
    QTest::newRow("start: path cut short") << std::function<void()>(
        [ok_start] { decode_file_start(ok_start.substr(0, ok_start.size() - 1)); });
    QTest::newRow("start: trailing byte")
        << std::function<void()>([ok_start] { decode_file_start(ok_start + "x"); });
    QTest::newRow("start: path not UTF-8") << std::function<void()>([] {
        decode_file_start(encode_file_start({1, 10, 0, 0, "a\xff"}));
    });
    const std::string tree_start = encode_file_start({1, 10, 0, FileStart::IN_TREE, "d/a", 5});
    QTest::newRow("start: tree id cut short") << std::function<void()>(
        [tree_start] { decode_file_start(tree_start.substr(0, tree_start.size() - 1)); });
    QTest::newRow("start: tree id without the flag") << std::function<void()>([tree_start] {
        std::string p = tree_start;
        // Byte 20 is the flags byte, after id (4), size (8) and mtime (8). Clearing it drops
        // IN_TREE, so the four tree id bytes become trailing data.
        p[20] = 0;
        decode_file_start(p);
    });
    QTest::newRow("start: folder outside a tree") << std::function<void()>([] {
        decode_file_start(encode_file_start({1, 0, 0, FileStart::FOLDER, "d"}));
    });
    QTest::newRow("start: folder with a size") << std::function<void()>([] {
        decode_file_start(
            encode_file_start({1, 3, 0, FileStart::IN_TREE | FileStart::FOLDER, "d/e", 5}));
    });
    QTest::newRow("ack: 11 bytes")
        << std::function<void()>([] { decode_file_ack(std::string(11, '\0')); });
    QTest::newRow("digest: 31 bytes") << std::function<void()>(
        [ok_digest] { decode_file_digest(ok_digest.substr(0, ok_digest.size() - 1)); });
    QTest::newRow("digest: 33 bytes")
        << std::function<void()>([ok_digest] { decode_file_digest(ok_digest + "x"); });
    QTest::newRow("cancel: side 2") << std::function<void()>([] {
        decode_file_cancel(bytes({0, 0, 0, 1, 2, 0}));
    });
    QTest::newRow("confirm: verdict 2") << std::function<void()>([ok_confirm] {
        std::string p = ok_confirm;
        p[4] = 2;
        decode_file_confirm(p);
    });
    // 20 bytes hold the id, the verdict at offset 4 and just 15 bytes of digest.
    QTest::newRow("confirm: short digest")
        << std::function<void()>([ok_confirm] { decode_file_confirm(ok_confirm.substr(0, 20)); });
    QTest::newRow("waiting: 5 bytes")
        << std::function<void()>([] { decode_file_id(std::string(5, '\0')); });
    const std::string ok_queue = encode_queue_state({1, QueueState::State::Running, 2, 3});
    QTest::newRow("queue: state 2") << std::function<void()>([ok_queue] {
        std::string p = ok_queue;
        p[4] = 2;
        decode_queue_state(p);
    });
    QTest::newRow("queue: 16 bytes")
        << std::function<void()>([ok_queue] { decode_queue_state(ok_queue.substr(0, 16)); });
    QTest::newRow("queue: 18 bytes")
        << std::function<void()>([ok_queue] { decode_queue_state(ok_queue + "x"); });
}

void TestExtensionPacket::rejects_malformed()
{
    QFETCH(std::function<void()>, decode);
    // A std::out_of_range, as thrown by a checked std::string access past the end, is not an
    // invalid_argument and would fail the row, so decoders have to turn short input into the right
    // type.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, decode());
}

void TestExtensionPacket::unknown_reason_reads_as_user()
{
    // Unlike an unknown side, an unknown reason is no error. 8 still has its own value and 9
    // already falls back to User, so giving code 9 a meaning breaks the next check.
    QVERIFY(cancel_reason_from_code(8) == CancelReason::NoAnswer);
    QVERIFY(cancel_reason_from_code(9) == CancelReason::User);
    QVERIFY(cancel_reason_from_code(255) == CancelReason::User);
}

void TestExtensionPacket::plausible_mtime_bounds()
{
    QVERIFY(plausible_mtime(0));
    QVERIFY(plausible_mtime(1765843200123));
    // Both ends are inclusive: 0 and 253402300799999 pass, while one step beyond either is
    // refused.
    QVERIFY(plausible_mtime(253402300799999));
    QVERIFY(!plausible_mtime(253402300800000));
    QVERIFY(!plausible_mtime(-1));
    QVERIFY(!plausible_mtime(INT64_MIN));
}

QTEST_APPLESS_MAIN(TestExtensionPacket)
#include "test_extension_packet.moc"
