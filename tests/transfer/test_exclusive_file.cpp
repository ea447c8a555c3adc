/*
 * Exercises the step that gives a received file its place on disk: a name is cleaned, a free
 * variant of it is found in the download folder, and the file is created there without touching
 * what already exists. The tests call create_exclusive_file, then write through the open file it
 * returns and close that file before reading the path back. Separate tables check the cleaning of
 * names and the conversion to Windows extended-length paths as plain string functions. The last
 * tests cover folders that cannot be used, where the failure arrives as std::runtime_error.
 */
#include <QtTest>

#ifdef _WIN32
#include <windows.h>
#endif

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "net/socket_layer.h"
#include "support/system_errors.h"
#include "support/test_env.h"
#include "transfer/exclusive_file.h"
#include "transfer/receive_names.h"

namespace {

// A failed open yields a marker text rather than an empty array, so a missing or locked file is
// not mistaken for one that is merely empty.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The local QFile closes, and so flushes, when the helper returns; the test that follows finds the
// bytes on disk.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

#ifdef _WIN32
// The bytes of an alternate data stream ("file:stream"), or a null array when it cannot be
// opened.
QByteArray read_stream(const QString &path)
{
    const std::wstring native = extended_length_path(path).toStdWString();
    // OPEN_EXISTING makes a stream that is not there fail instead of being created by the very
    // check that looks for it.
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    // A single read of at most 4096 bytes is enough for the short mark; anything longer would come
    // back cut.
    QByteArray bytes(4096, '\0');
    DWORD count = 0;
    const bool ok =
        ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
    CloseHandle(handle);
    // The buffer starts out as 4096 zero bytes, so it is cut to the number really read; otherwise
    // the comparison with the expected text would see the padding.
    return ok ? bytes.left(static_cast<qsizetype>(count)) : QByteArray();
}
#endif

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// of the same name. Every test makes its own temporary folders, so no test depends on files left
// by another.
class TestExclusiveFile : public QObject {
    Q_OBJECT
private slots:
    // The number goes before the extension and counts up past what exists: report.pdf is there, so
    // the first call yields report_1.pdf, and that new file pushes the second call to
    // report_2.pdf.
    void creates_free_names_in_turn()
    {
        QTemporaryDir dir;
        write_file(dir.filePath(QStringLiteral("report.pdf")), "original");
        ExclusiveFile first = create_exclusive_file(dir.path(), QStringLiteral("report.pdf"));
        QCOMPARE(first.path, dir.filePath(QStringLiteral("report_1.pdf")));
        ExclusiveFile second = create_exclusive_file(dir.path(), QStringLiteral("report.pdf"));
        QCOMPARE(second.path, dir.filePath(QStringLiteral("report_2.pdf")));
        QCOMPARE(first.file->write("new"), 3);
        // Closing flushes the buffered bytes; read_all opens the path through a second handle and
        // would otherwise see an empty or partial file.
        first.file->close();
        QCOMPARE(read_all(first.path), QByteArray("new"));
        QCOMPARE(read_all(dir.filePath(QStringLiteral("report.pdf"))), QByteArray("original"));
    }

    void never_follows_a_planted_link()
    {
#ifdef Q_OS_WIN
        // QSKIP returns from the test, so the rest is compiled on Windows but does not run there.
        QSKIP("symbolic links need privileges on Windows");
#endif
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        const QString victim = elsewhere.filePath(QStringLiteral("victim"));
        write_file(victim, "precious");
        QVERIFY(QFile::link(victim, dir.filePath(QStringLiteral("x.txt"))));
        // A dangling link is taken as well: creating through it would make a file elsewhere.
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("nothing")),
                            dir.filePath(QStringLiteral("x_1.txt"))));

        // Two links occupy x.txt and x_1.txt, so the first free name is x_2.txt. A check with
        // QFile::exists alone would call the dangling x_1.txt free, because it looks at the link's
        // target.
        ExclusiveFile created = create_exclusive_file(dir.path(), QStringLiteral("x.txt"));
        QCOMPARE(created.path, dir.filePath(QStringLiteral("x_2.txt")));
        created.file->write("payload");
        created.file->close();
        QCOMPARE(read_all(victim), QByteArray("precious"));
        QVERIFY(!QFile::exists(elsewhere.filePath(QStringLiteral("nothing"))));
    }

    // A folder blocks the name just as a file does. Without an extension the number goes at the
    // end: data becomes data_1.
    void a_directory_takes_the_name()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("data")));
        ExclusiveFile created = create_exclusive_file(dir.path(), QStringLiteral("data"));
        QCOMPARE(created.path, dir.filePath(QStringLiteral("data_1")));
    }

    // Qt takes names beginning with ':' for resource paths; the file must still land in the
    // folder, never in the working directory.
    void colon_names_stay_in_the_folder()
    {
        QTemporaryDir dir;
        QTemporaryDir cwd;
        const QString old_cwd = QDir::currentPath();
        // The working directory becomes an empty folder of the test's own, so a file created there
        // by mistake is the only thing the listing at the end could find.
        QDir::setCurrent(cwd.path());
        ExclusiveFile created = create_exclusive_file(dir.path(), QStringLiteral(":irst.txt"));
        // Restored before the first check: a failing QCOMPARE returns at once and would leave the
        // process in a folder that is about to be deleted.
        QDir::setCurrent(old_cwd);
        // Joined by hand, because QDir::filePath would treat the leading colon as an absolute
        // resource path and hand the name back without the folder.
        const QString inside = dir.path() + QStringLiteral("/:irst.txt");
        QCOMPARE(created.path, inside);
        QVERIFY(QFileInfo(inside).isFile());
        QVERIFY(QDir(cwd.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // The rules the rows pin down: a reserved device name gets a leading underscore even when
    // extensions follow, a trailing run of dots and spaces is dropped in whatever order it comes,
    // and a colon turns into an underscore.
    void sanitised_windows_names_make_plain_files_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("stored");
        QTest::newRow("CON") << "CON"
                             << "_CON";
        QTest::newRow("nul.txt") << "nul.txt"
                                 << "_nul.txt";
        QTest::newRow("COM1 with two extensions") << "COM1.tar.gz"
                                                  << "_COM1.tar.gz";
        QTest::newRow("trailing dots and spaces") << "notes. . "
                                                  << "notes";
        QTest::newRow("colon") << "a:b.txt"
                               << "a_b.txt";
    }
    void sanitised_windows_names_make_plain_files()
    {
        // The receiver's whole path for an announced name on this host's file system: an
        // ordinary file in the folder, holding what was written. On Windows the raw names would
        // open a device, lose their dots or write into an alternate data stream.
        QFETCH(QString, announced);
        QFETCH(QString, stored);
        QTemporaryDir dir;
        // The same flag is passed on every platform, so one table of expected names holds wherever
        // the test runs.
        const QString name = receive_names::safe_name(announced, true);
        QCOMPARE(name, stored);
        ExclusiveFile created = create_exclusive_file(dir.path(), name);
        QCOMPARE(created.path, dir.filePath(stored));
        QCOMPARE(created.file->write("data"), 4);
        created.file->close();
        // The listing shows what the file system really stored. Had "a:b.txt" reached Windows
        // unchanged, a file called "a" would appear here instead.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{stored});
        QCOMPARE(read_all(created.path), QByteArray("data"));
    }

    // Windows does not tidy a path that begins with \\?\, so the conversion has to do it first. In
    // "C:/a/./b/../c//d.txt" the single dot goes, ".." removes b and the doubled slash collapses,
    // which leaves C:\a\c\d.txt.
    void extended_length_paths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("extended");
        QTest::newRow("drive") << "C:/Users/ana/Downloads/a.txt"
                               << "\\\\?\\C:\\Users\\ana\\Downloads\\a.txt";
        QTest::newRow("drive, backslashes") << "d:\\x\\y.bin"
                                            << "\\\\?\\d:\\x\\y.bin";
        QTest::newRow("dots resolved") << "C:/a/./b/../c//d.txt"
                                       << "\\\\?\\C:\\a\\c\\d.txt";
        QTest::newRow("never above the drive") << "C:/../../e.txt"
                                               << "\\\\?\\C:\\e.txt";
        // For a network path the two leading slashes are replaced by \\?\UNC\, not merely preceded
        // by the prefix.
        QTest::newRow("unc") << "//server/share/in/f.txt"
                             << "\\\\?\\UNC\\server\\share\\in\\f.txt";
        // Server and share together form the root, so ".." directly behind them has nothing to
        // remove.
        QTest::newRow("never above the share") << "\\\\server\\share\\..\\g.txt"
                                               << "\\\\?\\UNC\\server\\share\\g.txt";
        QTest::newRow("already extended") << "\\\\?\\C:\\h.txt"
                                          << "\\\\?\\C:\\h.txt";
        QTest::newRow("device namespace") << "\\\\.\\pipe\\x"
                                          << "\\\\.\\pipe\\x";
        // Unchanged means that no prefix is added, since there is no drive or share to attach it
        // to; the separators still become backslashes.
        QTest::newRow("relative unchanged") << "a/b.txt"
                                            << "a\\b.txt";
        QTest::newRow("posix unchanged") << "/home/ana/x.txt"
                                         << "\\home\\ana\\x.txt";
    }
    void extended_length_paths()
    {
        QFETCH(QString, path);
        QFETCH(QString, extended);
        QCOMPARE(extended_length_path(path), extended);
    }

    // On Windows a path of 260 characters or more needs the extended-length form unless the
    // system has long paths enabled; the download folder may be nested that deep.
    void creates_a_file_behind_a_long_path()
    {
        QTemporaryDir dir;
        // Each round adds 41 characters, a slash and a 40-character folder. A temporary path of 30
        // characters grows in seven rounds to 317.
        QString folder = dir.path();
        while (folder.size() < 280)
            folder += QLatin1Char('/') + QString(40, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(folder));
        const QString name = QString(20, QLatin1Char('n')) + QStringLiteral(".bin");
        ExclusiveFile created = create_exclusive_file(folder, name);
        // The folder has at least 280 characters; a separator and the 24-character name bring the
        // path to 305 or more.
        QVERIFY(created.path.size() >= 300);
        QCOMPARE(created.file->write("long"), qint64(4));
        created.file->close();
        QCOMPARE(read_all(created.path), QByteArray("long"));

        // The same name again moves on to the next free one.
        ExclusiveFile second = create_exclusive_file(folder, name);
        QVERIFY(second.path.endsWith(QString(20, QLatin1Char('n')) + QStringLiteral("_1.bin")));
        second.file->close();
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    }

    // A received program or document gets the warning a browser download gets.
    void received_files_carry_the_mark_of_the_web()
    {
#ifndef _WIN32
        QSKIP("the Mark of the Web is a Windows file stream");
#else
        QTemporaryDir dir;
        // Installed before the file is created, so that a complaint about marking it is caught.
        ConsoleCapture console;
        ExclusiveFile created = create_exclusive_file(dir.path(), QStringLiteral("setup.exe"));
        QCOMPARE(created.file->write("MZ"), qint64(2));
        created.file->close();
        // The stream is part of the file: nothing else appears in the folder.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QStringLiteral("setup.exe")});
        QCOMPARE(read_all(created.path), QByteArray("MZ"));
        const QByteArray mark = read_stream(created.path + QStringLiteral(":Zone.Identifier"));
        // Only a null result under Wine is excused. On real Windows an unreadable stream goes on
        // to the comparison below and fails there.
        if (mark.isNull() && running_under_wine()) {
            // Wine keeps no alternate data streams: the failure is reported, the file stands.
            QVERIFY2(console.lines().size() == 1 &&
                         console.lines().first().startsWith(
                             QStringLiteral("FILE RECEIVE: Could not mark ")),
                     qPrintable(console.lines().join(QLatin1Char('\n'))));
            QSKIP(qPrintable(QStringLiteral("Wine: ") + console.lines().first()));
        }
        QCOMPARE(mark, QByteArray(ZONE_IDENTIFIER));
        QVERIFY(console.lines().isEmpty());
#endif
    }

    void empty_folder_is_refused()
    {
        // An empty folder must end in an exception of the same type as a missing one, so one
        // handler covers both.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 create_exclusive_file(QString(), QStringLiteral("a.txt")));
    }

    void missing_folder_fails_with_the_system_text()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("gone"));
        try {
            create_exclusive_file(missing, QStringLiteral("a.txt"));
            // Reached only when nothing was thrown, which would mean that the missing folder was
            // created or bypassed.
            QFAIL("created a file in a missing folder");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QString::fromStdString(net::system_error_text(system_errors::PATH_NOT_FOUND)));
        }
    }
};

// No widgets are used, so a main without a GUI application is enough. The .moc include below is
// needed because the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(TestExclusiveFile)
#include "test_exclusive_file.moc"
