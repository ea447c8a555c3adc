/*
 * Checks the basic packet framing against literal bytes: a type byte, a four-byte big-endian
 * length, then the payload. It also covers the file start payload, the UTF-8 check and the set of
 * known type codes. Slots ending in _data fill named rows, and QTest calls the slot of the
 * matching name once per row, which fetches the columns and compares. Binary data crosses the
 * columns as QByteArray and is converted to or from the standard string types at the packet calls.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include <QTest>

#include "net/packet.h"
#include "net_test_util.h"

Q_DECLARE_METATYPE(std::string)

namespace {
// Passes the size explicitly because packets contain zero bytes; with the pointer alone the copy
// would end at the first one, right after the type in 01 00000003.
QByteArray qbytes(const std::string &s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

class TestPacket : public QObject {
    Q_OBJECT
private slots:
    void encodes_packets_data();
    void encodes_packets();
    void decodes_header_data();
    void decodes_header();
    void decodes_file_start_data();
    void decodes_file_start();
    void rejects_bad_file_start_data();
    void rejects_bad_file_start();
    void file_start_round_trips_64_bit_sizes_data();
    void file_start_round_trips_64_bit_sizes();
    void refuses_names_over_65535_bytes();
    void validates_utf8_data();
    void validates_utf8();
    void knows_the_assigned_codes();
};

void TestPacket::encodes_packets_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("chat abc") << 1 << QByteArray("abc") << qbytes(from_hex("01 00000003 616263"));
    QTest::newRow("file end") << 7 << QByteArray() << qbytes(from_hex("07 00000000"));
    QTest::newRow("file ack") << 9 << QByteArray() << qbytes(from_hex("09 00000000"));
    // The payload is 8 bytes of size, 2 of name length and 5 of name, 15 in all, which is the
    // 0000000F in the header; 1000 is 0x3E8.
    QTest::newRow("file start a.txt")
        << 5 << qbytes(packet::encode_file_start(1000, "a.txt"))
        << qbytes(from_hex("05 0000000F 00000000000003E8 0005 612E747874"));
    QTest::newRow("300-byte chunk")
        << 6 << QByteArray(300, 'x') << qbytes(from_hex("06 0000012C")) + QByteArray(300, 'x');
}

void TestPacket::encodes_packets()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    const auto t = static_cast<DataPacketType>(type);
    const std::string_view view(payload.constData(), static_cast<std::size_t>(payload.size()));
    QCOMPARE(qbytes(packet::encode_packet(t, view)), expected);
    // The header built alone must equal the first five bytes of the whole packet, so header and
    // payload can also be written separately.
    QCOMPARE(qbytes(packet::encode_header(t, static_cast<std::uint32_t>(payload.size()))),
             expected.left(5));
}

void TestPacket::decodes_header_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("type");
    // Row values must have exactly the column's type, hence the quint32 casts; a bare 3 would be
    // an int and stop the test.
    QTest::addColumn<quint32>("length");
    QTest::newRow("chat") << qbytes(from_hex("01 00000003")) << 1 << quint32(3);
    QTest::newRow("empty ack") << qbytes(from_hex("09 00000000")) << 9 << quint32(0);
    QTest::newRow("big-endian") << qbytes(from_hex("06 01020304")) << 6 << quint32(0x01020304);
    // Type 255 is not a known code and still has to decode: judging the type is left to
    // is_known_type.
    QTest::newRow("largest") << qbytes(from_hex("FF FFFFFFFF")) << 255 << quint32(0xFFFFFFFF);
}

void TestPacket::decodes_header()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, type);
    QFETCH(quint32, length);
    // The call gets a bare pointer and no length, so the caller must already hold all five header
    // bytes.
    const packet::Header header = packet::decode_header(bytes.constData());
    QCOMPARE(int(header.type), type);
    QCOMPARE(quint32(header.length), length);
}

void TestPacket::decodes_file_start_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("a.txt") << qbytes(from_hex("00000000000003E8 0005 612E747874")) << quint64(1000)
                           << QByteArray("a.txt");
    // The length field says 9 but three bytes follow, and the decoder takes what is there. Surplus
    // is tolerated too: in the next row FFFE is ignored although it is not valid UTF-8.
    QTest::newRow("name cut short by the payload")
        << qbytes(from_hex("0000000000000001 0009 616263")) << quint64(1) << QByteArray("abc");
    QTest::newRow("bytes after the name ignored")
        << qbytes(from_hex("0000000000000002 0002 6162 FFFE")) << quint64(2) << QByteArray("ab");
    QTest::newRow("empty name") << qbytes(from_hex("0000000000000000 0000")) << quint64(0)
                                << QByteArray();
    QTest::newRow("utf-8 name") << qbytes(from_hex("0000000100000000 0006 C3A42E747874"))
                                << quint64(0x100000000ull) << QByteArray("\xC3\xA4.txt");
}

void TestPacket::decodes_file_start()
{
    QFETCH(QByteArray, payload);
    QFETCH(quint64, size);
    QFETCH(QByteArray, name);
    const packet::FileStart start = packet::decode_file_start(
        std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
    QCOMPARE(quint64(start.size), size);
    QCOMPARE(qbytes(start.name), name);
}

void TestPacket::rejects_bad_file_start_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("message");
    const QString short_text =
        QStringLiteral("FILE_START payload of %1 bytes is shorter than 10 bytes");
    QTest::newRow("9 bytes") << qbytes(from_hex("0000000000000001 00")) << short_text.arg(9);
    QTest::newRow("empty") << QByteArray() << short_text.arg(0);
    const QString utf8_text = QStringLiteral("FILE_START file name is not valid UTF-8");
    QTest::newRow("invalid byte") << qbytes(from_hex("0000000000000001 0002 61FF")) << utf8_text;
    // C3 announces a two-byte character, but the name ends there. EDA080 in the next row would be
    // U+D800, a surrogate, which UTF-8 does not allow.
    QTest::newRow("cut sequence") << qbytes(from_hex("0000000000000001 0002 61C3")) << utf8_text;
    QTest::newRow("surrogate") << qbytes(from_hex("0000000000000001 0003 EDA080")) << utf8_text;
}

void TestPacket::rejects_bad_file_start()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, message);
    try {
        packet::decode_file_start(
            std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
        // Reached only when nothing was thrown. The try block also gives access to the message,
        // which is compared in full, so rewording it in the decoder breaks these rows.
        QFAIL("no error");
    } catch (const std::invalid_argument &e) {
        QCOMPARE(QString::fromUtf8(e.what()), message);
    }
}

void TestPacket::file_start_round_trips_64_bit_sizes_data()
{
    QTest::addColumn<quint64>("size");
    QTest::newRow("4 GiB + 1") << quint64(0x100000001ull);
    QTest::newRow("5 TiB") << quint64(5ull << 40);
    QTest::newRow("largest") << quint64(0xFFFFFFFFFFFFFFFFull);
}

void TestPacket::file_start_round_trips_64_bit_sizes()
{
    QFETCH(quint64, size);
    const std::string payload = packet::encode_file_start(size, "big.bin");
    QCOMPARE(payload.size(), std::size_t(17));
    const packet::FileStart start = packet::decode_file_start(payload);
    QCOMPARE(quint64(start.size), size);
    QCOMPARE(QString::fromStdString(start.name), QStringLiteral("big.bin"));
}

void TestPacket::refuses_names_over_65535_bytes()
{
    QCOMPARE(packet::encode_file_start(1, std::string(65535, 'n')).size(), std::size_t(65545));
    // 65536 does not fit the two-byte length field; cut to 16 bits it would read as 0. The longest
    // name, 65535 bytes, plus 10 fixed bytes gives the 65545 above.
    QVERIFY_THROWS_EXCEPTION(std::length_error,
                             packet::encode_file_start(1, std::string(65536, 'n')));
}

void TestPacket::validates_utf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("ascii") << QByteArray("hello") << true;
    QTest::newRow("two bytes") << qbytes(from_hex("C3A4")) << true;
    QTest::newRow("three bytes") << qbytes(from_hex("E282AC")) << true;
    QTest::newRow("four bytes") << qbytes(from_hex("F09F9880")) << true;
    QTest::newRow("U+10FFFF") << qbytes(from_hex("F48FBFBF")) << true;
    QTest::newRow("lone continuation") << qbytes(from_hex("80")) << false;
    // C0AF, E080AF and F08080AF all spell the slash, 0x2F, in more bytes than the one it needs;
    // UTF-8 allows only the shortest form.
    QTest::newRow("overlong two") << qbytes(from_hex("C0AF")) << false;
    QTest::newRow("overlong three") << qbytes(from_hex("E080AF")) << false;
    QTest::newRow("overlong four") << qbytes(from_hex("F08080AF")) << false;
    QTest::newRow("surrogate") << qbytes(from_hex("EDA080")) << false;
    QTest::newRow("above U+10FFFF") << qbytes(from_hex("F4908080")) << false;
    QTest::newRow("F5 lead") << qbytes(from_hex("F5808080")) << false;
    QTest::newRow("truncated") << qbytes(from_hex("E282")) << false;
    QTest::newRow("bad continuation") << qbytes(from_hex("E228AC")) << false;
    QTest::newRow("FF") << qbytes(from_hex("FF")) << false;
}

void TestPacket::validates_utf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QCOMPARE(packet::is_valid_utf8(
                 std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))),
             valid);
}

void TestPacket::knows_the_assigned_codes()
{
    QList<int> known;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int code = 0; code < 256; ++code) {
        if (packet::is_known_type(static_cast<std::uint8_t>(code)))
            known << code;
    }
    // The gaps 0, 2 and 4 must stay unknown as well, so a newly assigned code has to be added
    // here, in ascending order.
    QCOMPARE(known, (QList<int>{1, 3, 5, 6, 7, 8, 9}));
}

QUILLMOOR_CORE_TEST_MAIN(TestPacket)
#include "test_packet.moc"
