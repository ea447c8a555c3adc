/*
 * Runs the peer program as a child process and talks to it in lines of text: commands go to its
 * standard input, and output lines beginning with "@ " come back as events. The constructor starts
 * the child and waits for its "ready" event, so started() is settled once it returns. Output is
 * collected by a signal handler while a wait runs the event loop, and wait_event then takes the
 * events in order.
 */
#include "peer_process.h"

#include <QDir>
#include <QTest>

PeerProcess::PeerProcess(const Options &options)
{
    QDir().mkpath(downloads());
    QStringList args = {QStringLiteral("--home"),      folder.path() + QStringLiteral("/home"),
                        QStringLiteral("--port"),      QString::number(options.port),
                        QStringLiteral("--downloads"), downloads(),
                        QStringLiteral("--nickname"),  QStringLiteral("peer")};
    args += options.extra;
    QString program = peer_executable();
    if (!options.netns.isEmpty()) {
        // The program becomes an argument of `ip`: for a namespace "n1" the command is `ip netns
        // exec n1 <program> --home ...`.
        args.prepend(program);
        args = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), options.netns} + args;
        program = QStringLiteral("ip");
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { read_output(); });
    process.start(program, args);
    // Generous: a loaded machine, and a namespace whose name lookups time out, start it slowly.
    ready = !wait_event(QStringLiteral("ready"), 90000).isEmpty();
}

PeerProcess::~PeerProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Lets the child end before `folder`, which holds its home and downloads, is removed.
        process.waitForFinished(5000);
    }
}

void PeerProcess::read_output()
{
    const QByteArray bytes = process.readAllStandardOutput();
    printed += bytes;
    // A read can stop in the middle of a line: "@ rea" waits here until "dy\n" completes it.
    // Decoding whole lines also keeps a multi-byte character from being split.
    partial += bytes;
    qsizetype end;
    while ((end = partial.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(partial.left(end));
        partial.remove(0, end + 1);
        if (line.startsWith(QStringLiteral("@ ")))
            events << line.mid(2);
    }
}

void PeerProcess::command(const QString &line)
{
    process.write((line + QLatin1Char('\n')).toUtf8());
}

QString PeerProcess::wait_event(const QString &prefix, int timeout_ms)
{
    QString found;
    // Either way the answer is in `found`.
    (void)QTest::qWaitFor(
        [&] {
            // Events already queued are examined before the exit check below, so the last words of
            // an ended process are still found.
            while (next_event < events.size()) {
                const QString &event = events[next_event++];
                if (event.startsWith(prefix)) {
                    found = event;
                    return true;
                }
            }
            // An exited process ends the wait early, with `found` left empty.
            return process.state() == QProcess::NotRunning;
        },
        timeout_ms);
    return found;
}

void PeerProcess::kill()
{
    process.kill();
    process.waitForFinished(5000);
}

bool PeerProcess::quit(int timeout_ms)
{
    command(QStringLiteral("quit"));
    // On a time-out the process is left running; the destructor kills it.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout_ms))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString peer_executable()
{
    return QStringLiteral(QUILLMOOR_PEER_PATH);
}
