/*
 * Tests how a folder on disk is turned into a list of files to send, both directly through
 * folder_files::list and through choose_for_sending, which takes files and folders mixed. A tree
 * with hidden, non-ASCII, nested and empty entries is built once before the tests, which then only
 * read it. The test of the limits builds its own tree in a second temporary folder. Results are
 * compared as relative paths and as the exact texts that tell what was left out.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "transfer/folder_files.h"
#include "transfer/send_choice.h"

namespace {

// Creates the missing parent folders first, since QFile does not make them. The void return type
// is needed by QVERIFY, which returns without a value on failure.
void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Folder entries get a trailing slash, so an empty folder listed as such ("empty/") cannot pass
// for a file of the same name. The listing's order is kept.
QStringList relative_paths(const folder_files::Listing &listing)
{
    QStringList out;
    for (const folder_files::File &file : listing.files)
        out << file.relative_path + (file.is_folder ? QStringLiteral("/") : QString());
    return out;
}

} // namespace

// The files a chosen folder brings, and what it leaves out.
class TestFolderFiles : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString tree;

private slots:
    void initTestCase()
    {
        // tree/
        //   a.txt, .hidden, Ünïcødé файл.txt
        //   sub/b.bin, sub/deeper/c.bin, empty/
        //   inside -> sub/b.bin, outside -> ../outside.txt, loop -> . , sub_link -> sub
        tree = dir.filePath(QStringLiteral("tree"));
        write(tree + QStringLiteral("/a.txt"), "a");
        write(tree + QStringLiteral("/.hidden"), "h");
        write(tree + QStringLiteral("/\u00dcn\u00efc\u00f8d\u00e9 \u0444\u0430\u0439\u043b.txt"),
              "u");
        write(tree + QStringLiteral("/sub/b.bin"), "bb");
        write(tree + QStringLiteral("/sub/deeper/c.bin"), "ccc");
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/empty")));
        write(dir.filePath(QStringLiteral("outside.txt")), "secret");
#ifndef _WIN32
        // The targets are relative to the folder the link is in, so "." makes loop point at the
        // tree itself, a cycle if it were followed.
        QVERIFY(QFile::link(QStringLiteral("sub/b.bin"), tree + QStringLiteral("/inside")));
        QVERIFY(QFile::link(QStringLiteral("../outside.txt"), tree + QStringLiteral("/outside")));
        QVERIFY(QFile::link(QStringLiteral("."), tree + QStringLiteral("/loop")));
        QVERIFY(QFile::link(QStringLiteral("sub"), tree + QStringLiteral("/sub_link")));
#endif
    }

    void every_file_with_its_path_and_never_out_of_the_folder()
    {
        const folder_files::Listing listing = folder_files::list(tree);
        QCOMPARE(listing.folder_name, QStringLiteral("tree"));
        QStringList expected{
            ".hidden",          "a.txt",
            "empty/",           "sub/b.bin",
            "sub/deeper/c.bin", "\u00dcn\u00efc\u00f8d\u00e9 \u0444\u0430\u0439\u043b.txt"};
#ifndef _WIN32
        // A link to a file within the tree counts as a file under the link's own name, beside its
        // target sub/b.bin.
        expected << "inside";
#endif
        // Only the expected list is sorted, so the comparison also demands that the listing comes
        // in this order.
        expected.sort();
        QCOMPARE(relative_paths(listing), expected);
        for (const folder_files::File &file : listing.files)
            QVERIFY2(QFileInfo(file.path).absoluteFilePath().startsWith(tree),
                     qPrintable(file.path));
#ifndef _WIN32
        // The one link is outside; the two linked folders are loop and sub_link.
        QCOMPARE(listing.left_out,
                 (QStringList{"1 link leading out of the folder", "2 linked folders"}));
#endif
    }

    void bounds_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("taken");
        QTest::addColumn<QString>("left_out");
        QTest::newRow("one level") << 1 << 100 << 1000 << 4 << "1 folder nested too deep";
        // With depth 0 the three top files remain and sub is turned down whole, so sub/deeper is
        // never reached and the count stays 1.
        QTest::newRow("no level") << 0 << 100 << 1000 << 3 << "1 folder nested too deep";
        QTest::newRow("two files") << 32 << 2 << 1000 << 2 << "4 files beyond 2 files";
        // The limit is inclusive: "sub/b.bin" has exactly 9 characters and is taken, while the two
        // paths under sub/deeper have 16.
        QTest::newRow("short paths") << 32 << 100 << 9 << 4 << "2 files with too long a path";
    }
    void bounds()
    {
        QFETCH(int, depth);
        QFETCH(int, files);
        QFETCH(int, length);
        QFETCH(int, taken);
        QFETCH(QString, left_out);
        folder_files::Limits limits;
        limits.max_depth = depth;
        limits.max_files = files;
        limits.max_relative_length = length;
        // Without the links, so that only the bound speaks.
        QTemporaryDir plain;
        for (const char *name :
             {"a.txt", "b.txt", "\u00e9.txt", "sub/b.bin", "sub/deeper/c.bin", "sub/deeper/d.bin"})
            write(plain.filePath(QString::fromUtf8(name)), "x");
        const folder_files::Listing listing = folder_files::list(plain.path(), limits);
        QCOMPARE(static_cast<int>(listing.files.size()), taken);
        QCOMPARE(listing.left_out, QStringList{left_out});
    }

    void a_folder_among_the_chosen_paths()
    {
        const QString empty = tree + QStringLiteral("/empty");
        const QString gone = dir.filePath(QStringLiteral("gone.bin"));
        const SendChoice chosen = choose_for_sending({tree + QStringLiteral("/sub"), empty, gone,
                                                      dir.filePath(QStringLiteral("outside.txt"))});
        // The folder is replaced by its files in place, so outside.txt moves to index 2; empty and
        // gone.bin take no index and appear only in the status.
        QCOMPARE(chosen.paths(), (QStringList{tree + QStringLiteral("/sub/b.bin"),
                                              tree + QStringLiteral("/sub/deeper/c.bin"),
                                              dir.filePath(QStringLiteral("outside.txt"))}));
        QCOMPARE(chosen.choices[1].folder, QStringLiteral("sub"));
        // The path is relative to the chosen folder and leaves out its name, which is kept apart
        // in folder.
        QCOMPARE(chosen.choices[1].relative_path, QStringLiteral("deeper/c.bin"));
        QVERIFY(chosen.choices[2].folder.isEmpty());
        QVERIFY(chosen.choices[2].relative_path.isEmpty());
        QCOMPARE(chosen.status,
                 QStringLiteral("Status: Folder sub: 2 files chosen, to arrive as a folder at a "
                                "Quillmoor peer, else flat, each under its own name. Not chosen "
                                "for sending: empty holds no files; "
                                "gone.bin does not exist"));
    }
};

QTEST_GUILESS_MAIN(TestFolderFiles)
#include "test_folder_files.moc"
