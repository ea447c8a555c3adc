/*
 * Checks that diag::system_command_path gives the full path inside the Windows system folder even
 * when a file of the command's name lies in the current folder, and an empty string on other
 * platforms. Each data row supplies one command name without its extension, and the test builds
 * the expected path from what the system itself reports.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#ifdef _WIN32
#include <windows.h>
#endif

#include "diag/system_commands.h"

class TestSystemCommands : public QObject {
    Q_OBJECT
private slots:
    void names_the_system_folder_even_with_a_planted_copy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("netsh") << QStringLiteral("netsh");
        QTest::newRow("shutdown") << QStringLiteral("shutdown");
    }
    void names_the_system_folder_even_with_a_planted_copy()
    {
        QFETCH(QString, name);
#ifdef _WIN32
        // A received file waiting in the current folder under the command's name.
        QTemporaryDir planted;
        // An empty file is enough, since nothing here runs it; it only has to exist where a search
        // of the current folder would find it.
        QFile copy(QDir(planted.path()).filePath(name + QStringLiteral(".exe")));
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.close();
        const QString old_cwd = QDir::currentPath();
        QDir::setCurrent(planted.path());
        const QString path = diag::system_command_path(name);
        // Restored before the first comparison, because a failing QCOMPARE returns at once and
        // would leave the process in the planted folder.
        QDir::setCurrent(old_cwd);

        wchar_t folder[MAX_PATH] = {};
        const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
        QVERIFY(length > 0);
        const QString system = QString::fromWCharArray(folder, static_cast<int>(length));
        QCOMPARE(path, system + QLatin1Char('\\') + name + QStringLiteral(".exe"));
        QVERIFY(QFileInfo(path).isAbsolute());
        QVERIFY(!path.startsWith(QDir::toNativeSeparators(planted.path()), Qt::CaseInsensitive));
#else
        QCOMPARE(diag::system_command_path(name), QString());
#endif
    }
};

QTEST_GUILESS_MAIN(TestSystemCommands)
#include "test_system_commands.moc"
