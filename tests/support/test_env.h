#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Call first thing in a test's main (see QUILLMOOR_TEST_MAIN): points HOME, XDG_CONFIG_HOME
// and QSettings at a temporary folder, so that no test touches the real user's settings or
// Downloads.
void isolate_test_environment();

// The temporary home of this test process.
QString test_home();

// A TCP port that nothing listens on right now (bound to port 0 and released).
int free_tcp_port();

// True when this Windows build runs under Wine, whose sockets differ from Windows' in a few
// documented details; false everywhere else.
bool running_under_wine();

// Collects console lines while alive; thread-safe.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;
    bool contains(const QString &line) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state;
};

// Like QTEST_MAIN for QApplication tests, with the environment isolated first.
// The same, running the test object twice: constructed with false (in the clear), then with
// true (encrypted).
#define QUILLMOOR_TEST_MAIN_PLAIN_AND_ENCRYPTED(TestObject)                                        \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        isolate_test_environment();                                                                \
        QApplication app(argc, argv);                                                              \
        app.setApplicationName(QStringLiteral("Quillmoor"));                                       \
        app.setOrganizationName(QStringLiteral("Ravelstone"));                                     \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        TestObject plain(false);                                                                   \
        TestObject encrypted(true);                                                                \
        const int failed_plain = QTest::qExec(&plain, argc, argv);                                 \
        return failed_plain + QTest::qExec(&encrypted, argc, argv);                                \
    }

#define QUILLMOOR_TEST_MAIN(TestObject)                                                            \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        isolate_test_environment();                                                                \
        QApplication app(argc, argv);                                                              \
        app.setApplicationName(QStringLiteral("Quillmoor"));                                       \
        app.setOrganizationName(QStringLiteral("Ravelstone"));                                     \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        TestObject tc;                                                                             \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
