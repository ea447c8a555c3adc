#include <QtTest>

#include <atomic>
#include <memory>

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/tunables.h"
#include "net/extension_packet.h"
#include "net/packet.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/sha256.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "transfer/tree_paths.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

constexpr int LONG_WAIT = 120000;

// What lies below `folder`, relative to it: "path" for a file, "path/" for a folder, with the
// files' bytes.
QMap<QString, QByteArray> tree_of(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString relative = root.relativeFilePath(entry.absoluteFilePath());
        if (entry.isDir())
            tree.insert(relative + QLatin1Char('/'), QByteArray());
        else
            tree.insert(relative, file_bytes(entry.absoluteFilePath()));
    }
    return tree;
}

// The tree as it must arrive: each part made safe as the receiver does on this system.
QMap<QString, QByteArray> as_received(const QMap<QString, QByteArray> &sent)
{
    QMap<QString, QByteArray> expected;
    for (auto it = sent.begin(); it != sent.end(); ++it) {
        const bool folder = it.key().endsWith(QLatin1Char('/'));
        const QString path = folder ? it.key().chopped(1) : it.key();
        const tree_paths::Checked checked = tree_paths::check(QStringLiteral("t/") + path);
        const QString safe = checked.parts.mid(1).join(QLatin1Char('/'));
        expected.insert(folder ? safe + QLatin1Char('/') : safe, it.value());
    }
    return expected;
}

// Chooses `folder` through the folder dialog hook and presses "Send File".
void send_folder(Quillmoor &window, const QString &folder)
{
    ui_hooks::existing_directory = [folder](QWidget *, const QString &, const QString &) {
        return folder;
    };
    window.select_folder();
    ui_hooks::existing_directory = nullptr;
    window.send_file();
}

// The send rows of a window: how many, and how many read `status`.
int send_rows(const Quillmoor &window, const QString &status = QString())
{
    int count = 0;
    const TransfersModel *model = window.transfers_table->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const TransfersModel::Row &r = model->at(row);
        if (!r.receive && (status.isEmpty() || r.status == status))
            ++count;
    }
    return count;
}

QString send_statuses(const Quillmoor &window)
{
    QStringList out;
    const TransfersModel *model = window.transfers_table->model();
    for (int row = 0; row < model->rowCount(); ++row)
        out << model->at(row).name + QStringLiteral(": ") + model->at(row).status;
    return out.join(QLatin1Char('\n'));
}

QByteArray payload(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes);
}

// The sent tree's names that this system cannot hold (CON.txt on Windows).
#ifdef _WIN32
constexpr int RESERVED_NAMES = 1;
#else
constexpr int RESERVED_NAMES = 0;
#endif

} // namespace

// A chosen folder between two windows, to a peer that follows only the basic protocol, and
// from a scripted peer that sends paths meant to escape the download folder.
class TestTreeE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> src;
    QString photos; // the folder sent

private slots:
    void init()
    {
        // photos/
        //   a.txt, Ünïcødé файл.txt, CON.txt (a reserved name on Windows), .hidden
        //   sub/a.txt (the same name as above), sub/deeper/big.bin (several chunks)
        //   empty/ (an empty folder), sub/nothing/ (one more)
        src = std::make_unique<QTemporaryDir>();
        photos = src->filePath(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos + QStringLiteral("/sub/deeper")));
        make_file(photos, QStringLiteral("a.txt"), 100, true);
        make_file(photos,
                  QStringLiteral("\u00dcn\u00efc\u00f8d\u00e9 \u0444\u0430\u0439\u043b.txt"), 2000,
                  true);
#ifndef _WIN32
        // Windows itself cannot hold this name: it is a sender on another system that has it.
        make_file(photos, QStringLiteral("CON.txt"), 10, true);
#endif
        make_file(photos, QStringLiteral(".hidden"), 1, true);
        make_file(photos + QStringLiteral("/sub"), QStringLiteral("a.txt"), 300, true);
        make_file(photos + QStringLiteral("/sub/deeper"), QStringLiteral("big.bin"),
                  3 * 262144 + 17, true);
        QVERIFY(QDir().mkpath(photos + QStringLiteral("/empty")));
        QVERIFY(QDir().mkpath(photos + QStringLiteral("/sub/nothing")));
    }
    void cleanup()
    {
        tunables::reset();
    }

    void folder_arrives_as_a_tree()
    {
        QTemporaryDir down_a, down_b;
        auto a = open_test_window(QStringLiteral("Alice"), down_a.path());
        auto b = open_test_window(QStringLiteral("Bob"), down_b.path());
        QVERIFY(connect_windows(*a, *b));
        QVERIFY(b->transfer_session.peer_capabilities()->has(extension::CAP_TREE));
        // "photos" is taken on B: the whole tree arrives as "photos (1)", a second sending of
        // it as "photos (2)".
        QVERIFY(QDir(down_b.path()).mkdir(QStringLiteral("photos")));
        const QMap<QString, QByteArray> expected = as_received(tree_of(photos));
        QCOMPARE(expected.size(), 10 - RESERVED_NAMES);
        const int entries = 8 - RESERVED_NAMES; // six files and two empty folders
        send_folder(*a, photos);
        QTRY_VERIFY2_WITH_TIMEOUT(send_rows(*a, QStringLiteral("Delivered")) == entries,
                                  qPrintable(send_statuses(*a)), LONG_WAIT);
        QCOMPARE(tree_of(QDir(down_b.path()).filePath(QStringLiteral("photos (1)"))), expected);
        send_folder(*a, photos);
        QTRY_VERIFY2_WITH_TIMEOUT(send_rows(*a, QStringLiteral("Delivered")) == 2 * entries,
                                  qPrintable(send_statuses(*a)), LONG_WAIT);
        QCOMPARE(tree_of(QDir(down_b.path()).filePath(QStringLiteral("photos (2)"))), expected);
        QCOMPARE(QDir(down_b.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"photos", "photos (1)", "photos (2)"}));
        QVERIFY(tree_of(QDir(down_b.path()).filePath(QStringLiteral("photos"))).isEmpty());
    }

    void tree_goes_flat_to_a_basic_peer()
    {
        QTemporaryDir down_a;
        auto a = open_test_window(QStringLiteral("Alice"), down_a.path());
        // The scripted peer follows the basic protocol: it acknowledges each FILE_START.
        std::atomic<FakePeer *> acking{nullptr};
        FakePeer peer(*a, [&acking](const ReadPacket &packet, int) {
            if (packet.type == DataPacketType::FILE_START && acking.load())
                acking.load()->send(DataPacketType::FILE_ACK);
        });
        acking = &peer;
        QVERIFY(!a->transfer_session.extension());
        send_folder(*a, photos);
        const int files = 6 - RESERVED_NAMES;
        QTRY_VERIFY2_WITH_TIMEOUT(send_rows(*a, QStringLiteral("Complete")) == files,
                                  qPrintable(send_statuses(*a)), LONG_WAIT);
        // Each file under its own name; the empty folders do not go at all.
        QStringList names;
        for (const QByteArray &start : peer.reader->starts())
            names << QString::fromStdString(packet::decode_file_start(start.toStdString()).name);
        names.sort();
        QStringList sent{".hidden", "CON.txt",
                         "a.txt",   "a.txt",
                         "big.bin", "\u00dcn\u00efc\u00f8d\u00e9 \u0444\u0430\u0439\u043b.txt"};
        if (RESERVED_NAMES)
            sent.removeAll(QStringLiteral("CON.txt"));
        QCOMPARE(names, sent);
        QCOMPARE(send_rows(*a), files);
        for (const ReadPacket &packet : peer.reader->packets())
            QVERIFY2(packet::is_known_type(static_cast<std::uint8_t>(packet.type)),
                     qPrintable(QString::number(int(packet.type))));
        acking = nullptr;
    }

    void bad_paths_never_write_outside_the_folder_data()
    {
        QTest::addColumn<QString>("path");
        // Where it arrives below the download folder, or empty when it is refused.
        QTest::addColumn<QString>("arrives");
        // "Ask before receiving files" is on: a path that is refused anyway is not offered.
        QTest::addColumn<bool>("ask");
        QTest::newRow("climb") << "../up.txt" << QString() << false;
        QTest::newRow("climb, asking") << "../up.txt" << QString() << true;
        QTest::newRow("climb inside") << "photos/../../up.txt" << QString() << false;
        QTest::newRow("absolute") << "/tmp/up.txt" << QString() << false;
        QTest::newRow("drive") << "C:/up.txt" << QString() << false;
        QTest::newRow("empty part") << "photos//up.txt" << QString() << false;
        QTest::newRow("alone") << "up.txt" << QString() << false;
        // A backslash is no separator: a name of its own, inside the tree.
        QTest::newRow("backslash climb") << "photos/..\\..\\up.txt"
                                         << "photos/.._.._up.txt" << false;
        QTest::newRow("control") << "pho\ntos/up\u202E.txt"
                                 << "pho_tos/up_.txt" << false;
        QTest::newRow("through a link") << "out/up.txt"
                                        << "out (1)/up.txt" << false;
    }
    void bad_paths_never_write_outside_the_folder()
    {
        QFETCH(QString, path);
        QFETCH(QString, arrives);
        QFETCH(bool, ask);
        tunables::assume_extension = true;
        QTemporaryDir base;
        const QString downloads = base.filePath(QStringLiteral("downloads"));
        const QString elsewhere = base.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(downloads) && QDir().mkpath(elsewhere));
#ifndef _WIN32
        // A link already in the download folder, leading out of it: never followed.
        QVERIFY(QFile::link(elsewhere, QDir(downloads).filePath(QStringLiteral("out"))));
#else
        if (path.startsWith(QLatin1String("out/")))
            QSKIP("symbolic links are made with QFile::link on POSIX only");
#endif
        auto a = open_test_window(QStringLiteral("Alice"), downloads);
        a->file_transfer_tab->ask_before_receiving_box()->setChecked(ask);
        ConsoleCapture console;
        FakePeer peer(*a);
        QVERIFY(a->transfer_session.extension());
        const QByteArray bytes("not for outside");
        Sha256 hash;
        hash.update(bytes.constData(), std::size_t(bytes.size()));
        extension::FileStart start;
        start.id = 7;
        start.size = std::uint64_t(bytes.size());
        start.mtime_ms = 1765843200000;
        start.flags = extension::FileStart::IN_TREE;
        start.tree = 99;
        start.path = path.toStdString();
        const int row = a->transfer_session.next_transfer_id();
        peer.send(DataPacketType::XFILE_START, payload(extension::encode_file_start(start)));
        if (arrives.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(
                int(peer.reader->extension_payloads(DataPacketType::XFILE_CANCEL).size()), 1,
                LONG_WAIT);
            const extension::FileCancel cancel = extension::decode_file_cancel(
                peer.reader->extension_payloads(DataPacketType::XFILE_CANCEL)[0].toStdString());
            QCOMPARE(cancel.id, 7u);
            QVERIFY(cancel.side == extension::Side::Receiver);
            QVERIFY2(row_status(*a, row).startsWith(
                         QLatin1String("Failed: the sender's path is refused: ")),
                     qPrintable(row_status(*a, row)));
            QVERIFY(console.lines()
                        .filter(QStringLiteral("FILE RECEIVE: Transfer #7: the sender's path is "
                                               "refused: "))
                        .size() == 1);
            // Its bytes, sent all the same, go nowhere.
            peer.send(DataPacketType::FILE_CHUNK, bytes);
            peer.send(DataPacketType::XFILE_END,
                      payload(extension::encode_file_digest({7, hash.finish()})));
            peer.send(DataPacketType::CHAT, "after");
            QTRY_VERIFY_WITH_TIMEOUT(chat_text(*a).contains(QLatin1String("after")), LONG_WAIT);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(
                int(peer.reader->extension_payloads(DataPacketType::XFILE_ACK).size()), 1,
                LONG_WAIT);
            peer.send(DataPacketType::FILE_CHUNK, bytes);
            peer.send(DataPacketType::XFILE_END,
                      payload(extension::encode_file_digest({7, hash.finish()})));
            QTRY_COMPARE_WITH_TIMEOUT(
                int(peer.reader->extension_payloads(DataPacketType::XFILE_CONFIRM).size()), 1,
                LONG_WAIT);
            QCOMPARE(file_bytes(QDir(downloads).filePath(arrives)), bytes);
        }
        // Nothing outside the download folder: beside it, and behind the link, all is as it was.
        QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"downloads", "elsewhere"}));
        QVERIFY(QDir(elsewhere).isEmpty());
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/up.txt")));
    }
};

QUILLMOOR_TEST_MAIN(TestTreeE2E)
#include "test_tree_e2e.moc"
