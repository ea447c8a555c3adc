/*
 * Builds a small two-host network with the ip tool and runs commands or nft scripts inside either
 * host. Apart from nft(), which has to feed its child's standard input, the work goes through
 * run_program(), which blocks for up to 30 seconds and turns any failure into false. create() sets
 * the flag that destroy() reads, and the destructor calls destroy(), so a half-built network is
 * taken down as well.
 */
#include "two_hosts.h"

#include <utility>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

bool run_program(const QString &program, const QStringList &args, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // This is also false when the program could not be started, so a missing tool needs no case of
    // its own.
    const bool finished = process.waitForFinished(30000);
    if (output)
        *output = QString::fromUtf8(process.readAll()).trimmed();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TwoHosts::TwoHosts()
{
    // The process id keeps test processes that run at the same time apart: process 4242 gets
    // qmrel-4242-a and qmrel-4242-b.
    const QString tag = QString::number(QCoreApplication::applicationPid());
    ns_a = QStringLiteral("qmrel-%1-a").arg(tag);
    ns_b = QStringLiteral("qmrel-%1-b").arg(tag);
}

TwoHosts::~TwoHosts()
{
    destroy();
}

bool TwoHosts::create(QString *why)
{
    // A repeated create() starts from nothing, since adding a namespace whose name still exists
    // would fail.
    destroy();
    const QString ip = QStringLiteral("ip");
    QString out;
    const auto step = [&](const QStringList &args) {
        if (run_program(ip, args, &out))
            return true;
        *why = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), out);
        return false;
    };
    created = true; // whatever got made is removed again by destroy()
    // The chain stops at the first failing step, whose command and output are then in *why. The
    // order matters: the link needs both namespaces, and the addresses need the link's devices.
    return step({"netns", "add", ns_a}) && step({"netns", "add", ns_b}) &&
           step({"link", "add", DEVICE_A, "netns", ns_a, "type", "veth", "peer", "name", DEVICE_B,
                 "netns", ns_b}) &&
           step({"-n", ns_a, "addr", "add", ADDRESS_A + "/24", "dev", DEVICE_A}) &&
           step({"-n", ns_b, "addr", "add", ADDRESS_B + "/24", "dev", DEVICE_B}) &&
           step({"-n", ns_a, "link", "set", DEVICE_A, "up"}) &&
           step({"-n", ns_b, "link", "set", DEVICE_B, "up"}) &&
           step({"-n", ns_a, "link", "set", "lo", "up"}) &&
           step({"-n", ns_b, "link", "set", "lo", "up"}) && wire_sized_packets();
}

bool TwoHosts::wire_sized_packets()
{
    // Without segmentation offload a packet is one wire frame, so that per-packet rules
    // (random loss) see every segment. An older kernel without the setting keeps its default.
    for (const auto &[ns, device] : {std::pair{ns_a, DEVICE_A}, std::pair{ns_b, DEVICE_B}})
        run_program(QStringLiteral("ip"), {"-n", ns, "link", "set", "dev", device, "gso_max_size",
                                           "1500", "gso_max_segs", "1"});
    // Always true, so that this can end the chain in create() without a refused setting failing
    // it.
    return true;
}

void TwoHosts::destroy()
{
    if (!created)
        return;
    // Deleting a namespace also deletes the veth pair.
    run_program(QStringLiteral("ip"), {"netns", "delete", ns_a});
    // Tried whatever the first deletion gave; after a create() that stopped early, this namespace
    // may not exist and the failure is ignored.
    run_program(QStringLiteral("ip"), {"netns", "delete", ns_b});
    created = false;
}

bool TwoHosts::run_in(const QString &ns, const QStringList &command, QString *output)
{
    return run_program(QStringLiteral("ip"), QStringList{"netns", "exec", ns} + command, output);
}

bool TwoHosts::nft(const QString &ns, const QString &script, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), {"netns", "exec", ns, "nft", "-f", "-"});
    process.write(script.toUtf8());
    // nft reads its script up to end of file, so without this it would wait for more until the
    // time-out.
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(30000);
    if (output)
        *output = QString::fromUtf8(process.readAll()).trimmed();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool TwoHosts::nft_available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty() ||
           !QStandardPaths::findExecutable(QStringLiteral("nft"), {"/usr/sbin", "/sbin"}).isEmpty();
}
