#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A Quillmoor instance in its own process (the quillmoor_peer driver), optionally inside a
// network namespace. Waits run the caller's event loop, so windows of the test process go
// on working meanwhile.
class PeerProcess {
public:
    struct Options {
        QString netns;     // empty: this process's namespace
        int port = 0;      // listen port
        QStringList extra; // further driver flags (--connect-timeout-ms, --keepalive, ...)
    };

    explicit PeerProcess(const Options &options);
    ~PeerProcess();

    bool started() const { return ready; }
    QString downloads() const { return folder.path() + QStringLiteral("/downloads"); }
    qint64 pid() const { return process.processId(); }

    void command(const QString &line);
    // The first event line (without "@ ") beginning with `prefix` that arrived after the
    // last one taken, or an empty string after `timeout_ms`. Events before it are skipped.
    QString wait_event(const QString &prefix, int timeout_ms);
    // Everything the process printed so far (for failure messages).
    QString output() const { return QString::fromUtf8(printed); }

    void kill();
    // "quit", then waits for the exit; true for an exit code of 0 within the time.
    bool quit(int timeout_ms);

private:
    void read_output();

    QTemporaryDir folder;
    QProcess process;
    QByteArray printed;
    QByteArray partial;
    QStringList events;
    qsizetype next_event = 0;
    bool ready = false;
};

// Path of the quillmoor_peer executable (set by the build).
QString peer_executable();
