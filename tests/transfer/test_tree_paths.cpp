/*
 * Checks how a relative path received from a peer becomes folders on disk. tree_paths::check
 * splits the path into cleaned parts or refuses it with a message, and tree_folders then makes the
 * root and the folders below it. The first half is a table of strings, with the system's rules
 * chosen by a flag so that the Windows cases run anywhere. The second half works in temporary
 * folders, where each call builds on what the earlier ones left there.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

#include "transfer/tree_folders.h"
#include "transfer/tree_paths.h"

// The relative path of a file of a tree sent by the peer, and the folders made for it.
class TestTreePaths : public QObject {
    Q_OBJECT
private slots:
    // The "!" marks a refusal only inside this table: checked() strips it before comparing. A safe
    // path that itself begins with "!" can therefore not be expected here.
    void checked_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("windows");
        // The safe parts joined by '/', or "!" followed by the refusal.
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "photos/2024/beach.jpg" << false << "photos/2024/beach.jpg";
        QTest::newRow("unicode") << "f\u00f6to/\u0444\u0430\u0439\u043b \u2603.txt" << true
                                 << "f\u00f6to/\u0444\u0430\u0439\u043b \u2603.txt";
        // The string looks the same for a file and for an empty folder, so the check treats both
        // alike.
        QTest::newRow("empty folder") << "photos/empty" << false << "photos/empty";
        QTest::newRow("empty") << "" << false << "!an empty path";
        // At least two parts are needed: the tree's folder and something inside it.
        QTest::newRow("folder alone") << "photos" << false << "!a path without its folder";
        QTest::newRow("absolute") << "/etc/passwd" << false << "!an absolute path";
        // The literal reads \\server\share/x. It is refused as a whole, although a backslash
        // further inside a part is merely replaced.
        QTest::newRow("UNC") << "\\\\server\\share/x" << true << "!an absolute path";
        QTest::newRow("drive letter") << "C:/Windows/x.dll" << true << "!a drive letter";
        // Refused with the Windows flag off as well, unlike a colon later in the path, which
        // becomes "_" in the "colon on windows" row.
        QTest::newRow("drive relative") << "c:x/y" << false << "!a drive letter";
        // Such a path is refused outright, not resolved, so "photos/x/../y" style shortcuts have
        // no meaning to rely on.
        QTest::newRow("climb") << "photos/../../x" << false << "!\"..\" in a path";
        QTest::newRow("climb at the end") << "photos/.." << false << "!\"..\" in a path";
        QTest::newRow("current folder") << "photos/./x" << false << "!\".\" in a path";
        QTest::newRow("double slash") << "photos//x" << false << "!an empty part of a path";
        // Splitting at "/" leaves an empty last part, and it is refused like the one in the middle
        // above.
        QTest::newRow("trailing slash") << "photos/x/" << false << "!an empty part of a path";
        // A backslash is a character of a name, never a separator, on either system.
        QTest::newRow("backslash climb") << "photos/..\\..\\x" << false << "photos/.._.._x";
        QTest::newRow("backslash on windows") << "photos/a\\b" << true << "photos/a_b";
        // Each unwanted character becomes one "_", in folder and file names alike. U+202E reverses
        // the display of the text after it, so the name could hide its real ".exe" ending.
        QTest::newRow("control characters")
            << "pho\ttos/a\u202Etxt.exe" << false << "pho_tos/a_txt.exe";
        // Windows reserves these device names in either case and even with an extension, hence
        // "_nul.txt". The "sub" between them stays as it is.
        QTest::newRow("reserved names on windows")
            << "CON/sub/nul.txt" << true << "_CON/sub/_nul.txt";
        QTest::newRow("reserved names elsewhere") << "CON/nul.txt" << false << "CON/nul.txt";
        // Windows drops dots and spaces at the end of a name, so the part must be trimmed to the
        // name that would really exist on disk.
        QTest::newRow("trailing dots and spaces on windows")
            << "photos. /x. " << true << "photos/x";
        QTest::newRow("colon on windows") << "a/b:c" << true << "a/b_c";
        // One overlong part is shortened from 300 to 255 characters and accepted, while an
        // overlong whole path is refused below.
        QTest::newRow("long part is cut")
            << QStringLiteral("p/") + QString(300, QLatin1Char('x')) << false
            << QStringLiteral("p/") + QString(255, QLatin1Char('x'));
        // 33 folders and a file: the tree's own folder plus 32 nested below it. One more "d/" in
        // the next row passes the limit.
        QTest::newRow("deepest taken")
            << QStringLiteral("d/").repeated(33) + QStringLiteral("f") << false
            << QStringLiteral("d/").repeated(33) + QStringLiteral("f");
        QTest::newRow("too deep") << QStringLiteral("d/").repeated(34) + QStringLiteral("f")
                                  << false << "!a path nested deeper than 32 folders";
        // 2 + 4095 = 4097 bytes, one over the limit. The length has to be judged before parts are
        // cut, or this would shrink to 257 characters and pass.
        QTest::newRow("too long") << QStringLiteral("p/") + QString(4095, QLatin1Char('x')) << false
                                  << "!a path longer than 4096 bytes";
    }
    void checked()
    {
        QFETCH(QString, relative);
        QFETCH(bool, windows);
        QFETCH(QString, expected);
        const tree_paths::Checked checked = tree_paths::check(relative, windows);
        if (expected.startsWith(QLatin1Char('!'))) {
            // A refusal comes with no parts, so a caller has nothing left to build a path from.
            QCOMPARE(checked.error, expected.mid(1));
            QVERIFY(checked.parts.isEmpty());
        } else {
            QVERIFY2(checked.ok(), qPrintable(checked.error));
            QCOMPARE(checked.parts.join(QLatin1Char('/')), expected);
            // The joined string cannot tell one part "a/b" from two parts "a" and "b", so each
            // part is looked at by itself.
            for (const QString &part : checked.parts)
                QVERIFY(!part.isEmpty() && !part.contains(QLatin1Char('/')) &&
                        !part.contains(QLatin1Char('\\')) && part != QLatin1String("..") &&
                        part != QLatin1String("."));
        }
    }

    // make_root returns the name it took, not a path, and that name becomes the first part given
    // to make_folders.
    void a_taken_name_gives_a_new_root()
    {
        QTemporaryDir downloads;
        QCOMPARE(tree_folders::make_root(downloads.path(), QStringLiteral("photos")),
                 QStringLiteral("photos"));
        QCOMPARE(tree_folders::make_root(downloads.path(), QStringLiteral("photos")),
                 QStringLiteral("photos (1)"));
        // A file of that name is taken too.
        QFile file(downloads.filePath(QStringLiteral("notes")));
        // Opening for writing is enough to create the file; it stays empty.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(tree_folders::make_root(downloads.path(), QStringLiteral("notes")),
                 QStringLiteral("notes (1)"));
        const QString path = tree_folders::make_folders(
            downloads.path(),
            {QStringLiteral("photos (1)"), QStringLiteral("a"), QStringLiteral("b")});
        QCOMPARE(path, QDir(downloads.path()).absolutePath() + QStringLiteral("/photos (1)/a/b"));
        QVERIFY(tree_folders::is_plain_folder(path));
        // Made again: the folders that exist are taken.
        QCOMPARE(tree_folders::make_folders(
                     downloads.path(),
                     {QStringLiteral("photos (1)"), QStringLiteral("a"), QStringLiteral("b")}),
                 path);
        // A file where a folder should be is not.
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            tree_folders::make_folders(downloads.path(), {QStringLiteral("notes")}));
    }

    // Covers a link at the top of the download folder and one below a real folder, since checking
    // the first part alone would miss the second.
    void a_link_inside_the_download_folder_is_never_followed()
    {
#ifdef _WIN32
        QSKIP("symbolic links are made with QFile::link on POSIX only");
#else
        QTemporaryDir downloads, elsewhere;
        QVERIFY(QFile::link(elsewhere.path(), downloads.filePath(QStringLiteral("photos"))));
        QVERIFY(QDir(downloads.path()).mkdir(QStringLiteral("real")));
        QVERIFY(QFile::link(elsewhere.path(), downloads.filePath(QStringLiteral("real/deep"))));
        QVERIFY(!tree_folders::is_plain_folder(downloads.filePath(QStringLiteral("photos"))));
        // The link's name is taken: the tree gets a folder of its own.
        QCOMPARE(tree_folders::make_root(downloads.path(), QStringLiteral("photos")),
                 QStringLiteral("photos (1)"));
        // The link as the last part, as a parent of "x", and one level down under "real".
        for (const QStringList &parts :
             {QStringList{QStringLiteral("photos")},
              QStringList{QStringLiteral("photos"), QStringLiteral("x")},
              QStringList{QStringLiteral("real"), QStringLiteral("deep"), QStringLiteral("x")}})
            QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                     tree_folders::make_folders(downloads.path(), parts));
        // The exception alone would not show that "x" was not made behind the link before it was
        // thrown.
        QVERIFY(QDir(elsewhere.path()).isEmpty());
#endif
    }
};

QTEST_GUILESS_MAIN(TestTreePaths)
#include "test_tree_paths.moc"
