// The records of partial files and the resume decisions: what is kept, what is trusted when
// read back, and which offset each side takes.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "support/test_env.h"
#include "transfer/part_file.h"
#include "transfer/resume_offset.h"
#include "transfer/resume_records.h"
#include "transfer/sha256.h"

namespace {

// Every record built by record_of carries this id, so a lookup with PEER can match, while sixteen
// 'x' or 'q' bytes play another peer.
const QByteArray PEER = QByteArray(16, '\x5a');
constexpr std::int64_t MTIME = 1700000000000; // November 2023

// The amount written is half the size, so the default record claims 500 of 1000 bytes. That claim
// is independent of what the part on disk holds: good.part has 5 bytes and its record still loads.
ResumeRecord record_of(const QString &path, const QString &part, std::uint64_t size = 1000)
{
    ResumeRecord record;
    record.key = ResumeKey{PEER, path, size, MTIME};
    record.written = size / 2;
    record.part = part;
    return record;
}

// A failed QVERIFY in here returns from this helper only: the test is marked failed, but its
// caller goes on. The file is closed when the function returns, so the bytes are there for
// whatever opens it next.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// Qt Test runs the private slots in turn, and calls the slot with the _data suffix first to fill
// the rows of the test it belongs to. The class has no members: each test makes its own temporary
// folders and its own records, so none depends on what another left behind.
class TestResumeRecords : public QObject {
    Q_OBJECT
private slots:
    void kept_across_loads();
    void untrusted_records_data();
    void untrusted_records();
    void progress_is_throttled();
    void progress_after_removal_leaves_nothing();
    void bounded_oldest_first();
    void receiver_offset_data();
    void receiver_offset();
    void sender_checks_offset();
    void row_text();
    void part_reopened_at_its_offset();
    void receiver_plans_from_its_records();
};

void TestResumeRecords::kept_across_loads()
{
    QTemporaryDir store, downloads;
    write_file(downloads.filePath(QStringLiteral("big.iso.part")), QByteArray(500, 'x'));
    {
        // The first object is gone before the second one loads, so what is found below can only
        // have come from the store on disk.
        ResumeRecords records(store.path());
        QVERIFY(
            records.save(record_of(QStringLiteral("dir/big.iso"), QStringLiteral("big.iso.part"))));
    }
    ResumeRecords records(store.path());
    // Loading needs the download folder because a record names its part relative to it, and the
    // part is checked there.
    QCOMPARE(records.load(downloads.path()), std::size_t(1));
    const auto found = records.find(ResumeKey{PEER, QStringLiteral("dir/big.iso"), 1000, MTIME});
    QVERIFY(found);
    QCOMPARE(found->part, QStringLiteral("big.iso.part"));
    QCOMPARE(found->written, std::uint64_t(500));
    // Any other peer, path, size or time is another file.
    QVERIFY(
        !records.find(ResumeKey{QByteArray(16, 'x'), QStringLiteral("dir/big.iso"), 1000, MTIME}));
    QVERIFY(!records.find(ResumeKey{PEER, QStringLiteral("big.iso"), 1000, MTIME}));
    QVERIFY(!records.find(ResumeKey{PEER, QStringLiteral("dir/big.iso"), 1001, MTIME}));
    // The time must match to the millisecond: one more and the file counts as changed, so its old
    // part is not continued.
    QVERIFY(!records.find(ResumeKey{PEER, QStringLiteral("dir/big.iso"), 1000, MTIME + 1}));
#ifndef _WIN32
    // The folder is the user's alone (Windows keeps this in ACLs that Qt does not show).
    const QFile::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                      QFileDevice::ReadOther | QFileDevice::WriteOther;
    // Masking leaves just the four read and write bits of group and others, and none may be set.
    // Execute bits are not in the mask and so are not checked.
    QCOMPARE(QFileInfo(store.path()).permissions() & others, QFile::Permissions());
#endif

    // A file of a received tree: its part lies in the tree's folder, and the record names the
    // tree, so that the rest of it finds that folder after a restart.
    QVERIFY(QDir(downloads.path()).mkpath(QStringLiteral("photos (1)/2024")));
    write_file(downloads.filePath(QStringLiteral("photos (1)/2024/b.jpg.part")), "123");
    // The two paths differ on purpose: the key holds the path the sender uses, under "photos", and
    // the part holds where it lies here, under "photos (1)". Only the record ties one to the
    // other.
    ResumeRecord in_tree = record_of(QStringLiteral("photos/2024/b.jpg"),
                                     QStringLiteral("photos (1)/2024/b.jpg.part"));
    in_tree.tree = 77;
    QVERIFY(records.save(in_tree));
    {
        ResumeRecords again(store.path());
        // Two, since the record of big.iso is still in the store beside the new one.
        QCOMPARE(again.load(downloads.path()), std::size_t(2));
        // The tree's number counts only together with its peer: 77 from another peer, or 78 from
        // this one, gives an empty path.
        QCOMPARE(again.part_in_tree(PEER, 77), QStringLiteral("photos (1)/2024/b.jpg.part"));
        QVERIFY(again.part_in_tree(PEER, 78).isEmpty());
        QVERIFY(again.part_in_tree(QByteArray(16, 'x'), 77).isEmpty());
    }
    records.remove(in_tree.key);

    // The key is read from the found record again after this removal, so what find returned has to
    // outlive the entry it came from.
    records.remove(found->key);
    QVERIFY(!records.find(found->key));
    // No name filter here, unlike the "*.json" counts in later tests: a temporary file left over
    // from saving would fail this too.
    QCOMPARE(QDir(store.path()).entryList(QDir::Files).size(), 0);
    // The part is the caller's to keep or remove.
    QVERIFY(QFileInfo::exists(downloads.filePath(QStringLiteral("big.iso.part"))));
}

void TestResumeRecords::untrusted_records_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("reason");
    // Starts from a valid encoded record and replaces one field, so each row built with it has a
    // single fault and the expected reason can come from that field alone.
    const auto with = [](const QString &field, const QJsonValue &value) {
        QJsonObject object =
            QJsonDocument::fromJson(encode_resume_record(record_of("a.bin", "a.bin.part")))
                .object();
        object.insert(field, value);
        return QJsonDocument(object).toJson();
    };
    QTest::newRow("corrupt JSON") << QByteArray("{\"version\": 1, \"peer\": ")
                                  << "it is not a valid record";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << "it is not a valid record";
    QTest::newRow("wrong version") << with("version", 2) << "its version 2 is not known";
    QTest::newRow("parent folder")
        << with("part", "../x.part") << "its part file names a parent folder";
    QTest::newRow("absolute path")
        << with("part", "/etc/x.part") << "its part file is an absolute path";
    // Expected on every platform, not just Windows: the row is outside any #ifdef, so a drive
    // prefix must be recognised where it would be an ordinary file name.
    QTest::newRow("drive path") << with("part", "C:x.part") << "its part file is an absolute path";
    QTest::newRow("no .part") << with("part", "a.bin") << "its part file does not end in .part";
    // The text does end in .part, but nothing stands before it, so a check of the suffix alone
    // would let it through.
    QTest::newRow("only .part") << with("part", ".part") << "its part file does not end in .part";
    QTest::newRow("symbolic link")
        << with("part", "link.part") << "its part file is a symbolic link";
    // The last component, x.part, is a regular file; it is the folder "away" that is a link.
    // Looking only at the final file would accept this and lead outside the download folder.
    QTest::newRow("through a linked folder")
        << with("part", "away/x.part")
        << "its part file lies in a folder that is a link or no folder";
    // The string holds one backslash. It is refused on every platform, also where it is no
    // separator.
    QTest::newRow("backslash") << with("part", "tree\\x.part")
                               << "its part file is not inside the download folder";
    QTest::newRow("empty folder name")
        << with("part", "tree//x.part") << "its part file is not inside the download folder";
    QTest::newRow("current folder")
        << with("part", "./x.part") << "its part file is not inside the download folder";
    QTest::newRow("a folder") << with("part", "folder.part")
                              << "its part file is not a regular file";
    QTest::newRow("short peer id") << with("peer", "5a5a") << "its peer id is not valid";
    // The value is the right one, 1000, but a number instead of text makes the record malformed.
    // Sizes, byte counts and times are kept as strings, as the rows below show.
    QTest::newRow("size as a number") << with("size", 1000) << "it is not a valid record";
    // The record's size stays 1000, so 1001 is the smallest count that is too large.
    QTest::newRow("more written than the size")
        << with("written", "1001") << "it holds more bytes than the file has";
    QTest::newRow("absurd time") << with("mtime_ms", "-99999999999999")
                                 << "its modification time is not plausible";
}

void TestResumeRecords::untrusted_records()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, reason);
    QTemporaryDir store, downloads, elsewhere;
    // What a bad record names outside the download folder, reached by a link and a folder.
    write_file(elsewhere.filePath(QStringLiteral("x.part")), "keep me");
#ifdef _WIN32
    // QFile::link makes a shortcut there, not a symbolic link.
    if (reason == QStringLiteral("its part file is a symbolic link") ||
        reason == QStringLiteral("its part file lies in a folder that is a link or no folder"))
        QSKIP("symbolic links are made with QFile::link on POSIX only");
#else
    // QFile::link takes the target first and the new link second. Both links must exist before the
    // load, as the checks look at what is on disk.
    QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("x.part")),
                        downloads.filePath(QStringLiteral("link.part"))));
    QVERIFY(QFile::link(elsewhere.path(), downloads.filePath(QStringLiteral("away"))));
#endif
    QVERIFY(QDir(downloads.path()).mkdir(QStringLiteral("folder.part")));
    // A good record beside it stays.
    write_file(downloads.filePath(QStringLiteral("good.part")), "12345");
    {
        // Saved by an object of its own, so that the load further down meets both the good and the
        // bad record as files.
        ResumeRecords records(store.path());
        QVERIFY(records.save(record_of(QStringLiteral("good"), QStringLiteral("good.part"))));
    }
    const QString bad = QDir(store.path()).filePath(QStringLiteral("0123456789abcdef.json"));
    write_file(bad, json);

    // Has to exist before the load, which is what prints the line.
    ConsoleCapture console;
    ResumeRecords records(store.path());
    QCOMPARE(records.load(downloads.path()), std::size_t(1));
    // The whole list is compared, so the bad record gives exactly one line and the good one gives
    // none.
    QCOMPARE(console.lines(),
             QStringList{QStringLiteral("FILE RECEIVE: Resume record 0123456789abcdef.json "
                                        "ignored and removed: ") +
                         reason});
    QVERIFY(!QFileInfo::exists(bad));
    QVERIFY(records.find(ResumeKey{PEER, QStringLiteral("good"), 1000, MTIME}));
    // Nothing it named was touched.
    QFile kept(elsewhere.filePath(QStringLiteral("x.part")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));
#ifndef _WIN32
    // The link itself must still be there: ignoring a record removes the record's file, neither
    // the part it names nor what a link points to.
    QVERIFY(QFileInfo(downloads.filePath(QStringLiteral("link.part"))).isSymLink());
#endif
    QVERIFY(QFileInfo(downloads.filePath(QStringLiteral("folder.part"))).isDir());
}

void TestResumeRecords::progress_is_throttled()
{
    QTemporaryDir store;
    ResumeRecords records(store.path());
    // With a size of 2^40 the record starts at 2^39 bytes, so adding 64 MiB several times over
    // stays far below the size.
    const ResumeRecord record =
        record_of(QStringLiteral("f"), QStringLiteral("f.part"), 1ULL << 40);
    QVERIFY(records.save(record));
    // Right after a save, a chunk's worth more is not worth a write.
    QVERIFY(!records.progress(record.key, record.written + 262144));
    // 64 MiB more is.
    QVERIFY(records.progress(record.key, record.written + ResumeRecords::SAVE_INTERVAL_BYTES));
    QCOMPARE(records.find(record.key)->written,
             record.written + ResumeRecords::SAVE_INTERVAL_BYTES);
    // So is a second later, or an ending that asks for it now.
    QVERIFY(!records.progress(record.key, record.written + ResumeRecords::SAVE_INTERVAL_BYTES + 1));
    // The same amount that was just refused is written when the last argument is true, so neither
    // the distance nor the time matters then.
    QVERIFY(records.progress(record.key, record.written + ResumeRecords::SAVE_INTERVAL_BYTES + 1,
                             true));
    // (The condition is tried again once true: the save is counted once.)
    bool saved = false;
    // Polls until a second has passed since the last save; the ten seconds only leave room for a
    // slow machine. The refused calls in between must not restart that second, or the save would
    // never become due.
    QTRY_VERIFY_WITH_TIMEOUT(
        saved = saved || records.progress(record.key,
                                          record.written + ResumeRecords::SAVE_INTERVAL_BYTES + 2),
        10000);
    // What is on disk is what a new run reads.
    ResumeRecords again(store.path());
    // The store stands in for the download folder, and f.part exists nowhere. The record loads all
    // the same: a missing part is dealt with when a receive is planned, not here.
    again.load(store.path());
    QCOMPARE(again.find(record.key)->written,
             record.written + ResumeRecords::SAVE_INTERVAL_BYTES + 2);

    // A file that begins is known at once but written only with its first due progress.
    const ResumeRecord fresh = record_of(QStringLiteral("g"), QStringLiteral("g.part"), 1ULL << 40);
    again.begin(fresh);
    QVERIFY(again.find(fresh.key));
    // Still only the file of "f"; a crash at this point would forget "g".
    QCOMPARE(QDir(store.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 1);
    QVERIFY(!again.progress(fresh.key, fresh.written + 1));
    // The amount is one byte less than the one reported just before, and the forced save takes it.
    QVERIFY(again.progress(fresh.key, fresh.written, true));
    QCOMPARE(QDir(store.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 2);
}

void TestResumeRecords::progress_after_removal_leaves_nothing()
{
    // The writer's thread reports while the window removes the record (a cancel): whatever
    // the order, no record file is left behind.
    QTemporaryDir store;
    ResumeRecords records(store.path());
    for (int round = 0; round < 20; ++round) {
        const ResumeRecord record =
            record_of(QStringLiteral("f%1").arg(round), QStringLiteral("f%1.part").arg(round));
        QVERIFY(records.save(record));
        // The record is copied into the thread, but the store is shared by reference, so progress
        // and remove run on it at the same time and must lock against each other.
        QThread *writer = QThread::create([&records, record] {
            for (std::uint64_t n = 1; n <= 50; ++n)
                records.progress(record.key, n, true);
        });
        writer->start();
        // Gives the writer a chance to get going, so that over twenty rounds the removal falls
        // before, between and after its fifty saves.
        QThread::yieldCurrentThread();
        // From here on progress must not bring the record back, although each of its calls is
        // forced to write. It may only update a record that is still known.
        records.remove(record.key);
        // Waiting comes first for two reasons: a QThread must not be deleted while it runs, and
        // the check below means something only after the writer's last call.
        QVERIFY(writer->wait(60000));
        delete writer;
        QVERIFY(!records.find(record.key));
    }
    QCOMPARE(QDir(store.path()).entryList({QStringLiteral("*.json")}, QDir::Files), QStringList());
}

void TestResumeRecords::bounded_oldest_first()
{
    QTemporaryDir store;
    // At most three records: saving f3 pushes out f0, and saving f4 pushes out f1, which leaves
    // f2, f3 and f4.
    ResumeRecords records(store.path(), 3);
    for (int i = 0; i < 5; ++i) {
        QVERIFY(records.save(
            record_of(QStringLiteral("f%1").arg(i), QStringLiteral("f%1.part").arg(i))));
        QTest::qWait(2); // each saved at a later millisecond
    }
    QCOMPARE(records.size(), std::size_t(3));
    QVERIFY(!records.find(ResumeKey{PEER, QStringLiteral("f0"), 1000, MTIME}));
    QVERIFY(!records.find(ResumeKey{PEER, QStringLiteral("f1"), 1000, MTIME}));
    QVERIFY(records.find(ResumeKey{PEER, QStringLiteral("f4"), 1000, MTIME}));
    // A record pushed out takes its file with it, so the folder is bounded as well as the list in
    // memory.
    QCOMPARE(QDir(store.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 3);
    // A record that moves on to a new part leaves no file of the old one.
    QVERIFY(records.save(record_of(QStringLiteral("f4"), QStringLiteral("f4_1.part"))));
    QCOMPARE(QDir(store.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 3);
}

void TestResumeRecords::receiver_offset_data()
{
    QTest::addColumn<quint64>("size");
    QTest::addColumn<qint64>("mtime");
    QTest::addColumn<int>("flags");
    QTest::addColumn<qint64>("part"); // -1: no matching record or part
    QTest::addColumn<quint64>("offset");
    // Copied into an int because Qt Test checks each streamed value against its column's type; the
    // casts in the rows are there for the same reason.
    const int no_resume = extension::FileStart::NO_RESUME;
    QTest::newRow("no record") << quint64(1000) << qint64(MTIME) << 0 << qint64(-1) << quint64(0);
    QTest::newRow("part held") << quint64(1000) << qint64(MTIME) << 0 << qint64(400)
                               << quint64(400);
    QTest::newRow("empty part") << quint64(1000) << qint64(MTIME) << 0 << qint64(0) << quint64(0);
    // The offset is capped at the size: of a 5000 byte part for a 1000 byte file, 1000 bytes
    // count.
    QTest::newRow("part larger than the file")
        << quint64(1000) << qint64(MTIME) << 0 << qint64(5000) << quint64(1000);
    QTest::newRow("whole file held")
        << quint64(1000) << qint64(MTIME) << 0 << qint64(1000) << quint64(1000);
    QTest::newRow("no resume asked")
        << quint64(1000) << qint64(MTIME) << no_resume << qint64(400) << quint64(0);
    QTest::newRow("absurd time") << quint64(1000) << qint64(-5) << 0 << qint64(400) << quint64(0);
    // 3 << 32 is 12 GiB, and its low 32 bits are all zero, so an offset cut to 32 bits anywhere on
    // the way would come out as 0.
    QTest::newRow("beyond 4 GiB") << (quint64(5) << 40) << qint64(MTIME) << 0 << (qint64(3) << 32)
                                  << (quint64(3) << 32);
}

void TestResumeRecords::receiver_offset()
{
    QFETCH(quint64, size);
    QFETCH(qint64, mtime);
    QFETCH(int, flags);
    QFETCH(qint64, part);
    QFETCH(quint64, offset);
    extension::FileStart start;
    start.size = size;
    start.mtime_ms = mtime;
    start.flags = std::uint8_t(flags);
    start.path = "f";
    // -1 turns into "nothing held", while 0 stays a part that exists and is empty. Both lead to
    // offset 0.
    const std::optional<std::uint64_t> held =
        part < 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t(part));
    QCOMPARE(quint64(resume::receiver_offset(start, held)), offset);
}

void TestResumeRecords::sender_checks_offset()
{
    QVERIFY(resume::check_ack_offset(QStringLiteral("f.bin"), 0, 0).ok);
    // An offset equal to the size is allowed, with nothing left to send. The receiver asks for
    // just that when it holds the whole file, so refusing it would break that case.
    QVERIFY(resume::check_ack_offset(QStringLiteral("f.bin"), 1000, 1000).ok);
    const resume::OffsetCheck beyond =
        resume::check_ack_offset(QStringLiteral("f.bin"), 1001, 1000);
    QVERIFY(!beyond.ok);
    QCOMPARE(
        beyond.console,
        QStringLiteral("FILE SEND: Refused to resume f.bin at 1001 bytes: it has only 1000 bytes"));
    QCOMPARE(beyond.reason,
             QStringLiteral("the receiver asked to resume beyond the end of the file"));
}

void TestResumeRecords::row_text()
{
    // 2254857830 / 2^30 is just under 2.1 and rounds to 2.10; counted in powers of ten it would
    // read 2.25.
    QCOMPARE(resume::resumed_text(2254857830ULL), QStringLiteral("Resumed at 2.10 GB"));
    QCOMPARE(resume::part_name(QStringLiteral("big.iso")), QStringLiteral("big.iso.part"));
    QTemporaryDir downloads;
    write_file(downloads.filePath(QStringLiteral("a.part")), "abc");
    QCOMPARE(resume::part_size_on_disk(downloads.path(), QStringLiteral("a.part")),
             std::optional<std::uint64_t>(3));
#ifndef _WIN32 // QFile::link makes a shortcut on Windows, not a symbolic link
    // This link points to a regular file in the same folder and is still refused, so being a link
    // is enough, wherever it leads.
    QVERIFY(QFile::link(downloads.filePath(QStringLiteral("a.part")),
                        downloads.filePath(QStringLiteral("l.part"))));
    QVERIFY(!resume::part_size_on_disk(downloads.path(), QStringLiteral("l.part")));
#endif
    // A missing part gives no size at all, which differs from the size 0 of an empty one.
    QVERIFY(!resume::part_size_on_disk(downloads.path(), QStringLiteral("missing.part")));
}

void TestResumeRecords::part_reopened_at_its_offset()
{
    QTemporaryDir downloads, elsewhere;
    write_file(downloads.filePath(QStringLiteral("a.bin.part")), "abcdefXYZ");
    // Its prefix is read back into the file's digest, and what lies beyond the offset goes.
    PartFile part = open_part(downloads.path(), QStringLiteral("a.bin.part"), 6);
    QVERIFY2(part.file, qPrintable(part.error));
    Sha256 whole;
    // An empty string means no error. Reading the prefix also leaves the file at offset 6, where
    // the next write has to go.
    QCOMPARE(hash_prefix(*part.file, 6, whole), QString());
    Sha256 expected;
    expected.update("abcdef", 6);
    // so_far reads the digest without ending it: both digests take more bytes below before finish.
    QVERIFY(whole.so_far() == expected.so_far());
    QCOMPARE(part.file->write("gh"), qint64(2));
    whole.update("gh", 2);
    part.file->close();
    QFile back(downloads.filePath(QStringLiteral("a.bin.part")));
    QVERIFY(back.open(QIODevice::ReadOnly));
    // Had the old tail not been cut, the two new bytes would cover only "XY" and the file would
    // end in a stray "Z".
    QCOMPARE(back.readAll(), QByteArray("abcdefgh"));
    expected.update("gh", 2);
    QVERIFY(whole.finish() == expected.finish());

    // Never through a link, never a folder, never more than it holds.
    write_file(elsewhere.filePath(QStringLiteral("x")), "outside");
#ifndef _WIN32 // QFile::link makes a shortcut on Windows, not a symbolic link
    QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("x")),
                        downloads.filePath(QStringLiteral("l.part"))));
    // Offset 0 is the dangerous one for a link: following it would cut the file outside to
    // nothing, which the last check of this test would show.
    QVERIFY(!open_part(downloads.path(), QStringLiteral("l.part"), 0).file);
#endif
    QVERIFY(QDir(downloads.path()).mkdir(QStringLiteral("d.part")));
    QVERIFY(!open_part(downloads.path(), QStringLiteral("d.part"), 0).file);
    // The part holds 8 bytes by now, so 9 is one more than there is.
    QVERIFY(!open_part(downloads.path(), QStringLiteral("a.bin.part"), 9).file);
    // Even at offset 0 a missing part is not created, so this call is for continuing a part, not
    // for starting one.
    QVERIFY(!open_part(downloads.path(), QStringLiteral("missing.part"), 0).file);
    QFile outside(elsewhere.filePath(QStringLiteral("x")));
    QVERIFY(outside.open(QIODevice::ReadOnly));
    QCOMPARE(outside.readAll(), QByteArray("outside"));
}

void TestResumeRecords::receiver_plans_from_its_records()
{
    QTemporaryDir store, downloads;
    ResumeRecords records(store.path());
    write_file(downloads.filePath(QStringLiteral("a.bin.part")), QByteArray(300, 'a'));
    QVERIFY(records.save(record_of(QStringLiteral("dir/a.bin"), QStringLiteral("a.bin.part"))));
    QVERIFY(records.save(record_of(QStringLiteral("gone.bin"), QStringLiteral("gone.bin.part"))));
    extension::FileStart start;
    start.size = 1000;
    start.mtime_ms = MTIME;
    start.path = "dir/a.bin";

    resume::ReceivePlan plan = resume::plan_receive(records, PEER, start, downloads.path());
    // The part's 300 bytes on disk decide, not the 500 the record claims; going by the record
    // would leave a gap of 200 bytes.
    QCOMPARE(plan.offset, std::uint64_t(300));
    QCOMPARE(plan.part, QStringLiteral("a.bin.part"));
    QVERIFY(plan.key && plan.key->path == QStringLiteral("dir/a.bin") && !plan.drop_record);

    // Asked for no resume (the sender found our part differs): a new part, the record goes.
    start.flags = extension::FileStart::NO_RESUME;
    plan = resume::plan_receive(records, PEER, start, downloads.path());
    // The key is still set although the record is dropped, so the new part can get a record of its
    // own.
    QVERIFY(plan.offset == 0 && plan.part.isEmpty() && plan.key && plan.drop_record);
    start.flags = 0;
    // Another peer: nothing of ours.
    plan = resume::plan_receive(records, QByteArray(16, 'q'), start, downloads.path());
    // Nothing to drop, since no record of this peer matches; the record of PEER for the same path
    // is left alone.
    QVERIFY(plan.offset == 0 && plan.key && !plan.drop_record);
    // A part that is gone leads nowhere.
    start.path = "gone.bin";
    plan = resume::plan_receive(records, PEER, start, downloads.path());
    // The record matches but its part was never made, so the file starts over and the stale record
    // goes.
    QVERIFY(plan.offset == 0 && plan.drop_record);
    // No instance id, or an absurd time: never kept for a resume.
    QVERIFY(!resume::plan_receive(records, QByteArray(), start, downloads.path()).key);
    start.mtime_ms = -1;
    QVERIFY(!resume::plan_receive(records, PEER, start, downloads.path()).key);
}

// The generated .moc file has to be included after it because a class with Q_OBJECT is declared in
// this source file and not in a header.
QUILLMOOR_TEST_MAIN(TestResumeRecords)
#include "test_resume_records.moc"
