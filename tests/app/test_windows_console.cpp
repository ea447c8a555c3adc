// The console a Windows user started the program from cannot end it: Ctrl+C and Ctrl+Break
// are ignored, and console lines still reach the console.

#include <windows.h>

#include <QtTest>

#include "app/windows_console.h"
#include "support/test_env.h"

class TestWindowsConsole : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A console of the test's own (a no-op when it has one), with Ctrl+C enabled.
        if (!::AllocConsole() && ::GetLastError() != ERROR_ACCESS_DENIED)
            QSKIP("no console can be made here (Wine without a terminal): the handler is "
                  "not exercised");
        ::SetConsoleCtrlHandler(nullptr, FALSE);
        QVERIFY(ignore_console_interrupts());
    }

    void interrupts_do_not_end_the_program_data()
    {
        QTest::addColumn<int>("event");
        QTest::newRow("Ctrl+C") << int(CTRL_C_EVENT);
        QTest::newRow("Ctrl+Break") << int(CTRL_BREAK_EVENT);
    }
    void interrupts_do_not_end_the_program()
    {
        QFETCH(int, event);
        const int before = ignored_console_interrupts();
        // Sent to every process of the console; without the handler Windows calls
        // ExitProcess and this test never reports.
        if (!::GenerateConsoleCtrlEvent(static_cast<DWORD>(event), 0)) {
            const DWORD error = ::GetLastError();
            if (running_under_wine())
                QSKIP("Wine sends no control event to a console made by AllocConsole");
            QFAIL(qPrintable(QStringLiteral("GenerateConsoleCtrlEvent: error %1").arg(error)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(ignored_console_interrupts(), before + 1, 30000);
    }

    void lines_reach_an_attached_console()
    {
        if (running_under_wine())
            QSKIP("Wine's console made by AllocConsole takes no WriteConsoleW");
        QVERIFY(write_parent_console_line("console line \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9"));
        // The console the process had stays attached.
        QVERIFY(::GetConsoleWindow() != nullptr || ::GetConsoleCP() != 0);
    }
};

QTEST_GUILESS_MAIN(TestWindowsConsole)
#include "test_windows_console.moc"
