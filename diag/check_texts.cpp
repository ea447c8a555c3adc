/*
 * Turns the result of a test connection into the sentence shown to the user. Pass, Refused and
 * Timeout have fixed wording with the address or port filled in; only Failed quotes the system's
 * message.
 */
#include "diag/check_texts.h"

QString self_test_text(const diag::TestResult &result, long long port)
{
    // No default label, so a compiler can warn when a new outcome has no case here. Failed breaks
    // out to the return below.
    switch (result.outcome) {
    case diag::TestOutcome::Pass:
        return QStringLiteral("✅ PASS — Server is listening on port %1. Your server is working "
                              "correctly.")
            .arg(port);
    case diag::TestOutcome::Refused:
        return QStringLiteral("❌ FAIL — Connection refused on port %1. The server is NOT running. "
                              "Try clicking 'Apply Port' to restart it.")
            .arg(port);
    case diag::TestOutcome::Timeout:
        return QStringLiteral("❌ FAIL — Timeout on port %1.").arg(port);
    case diag::TestOutcome::Failed:
        break;
    }
    return QStringLiteral("❌ FAIL — ") + QString::fromStdString(result.message);
}

QString reach_test_text(const diag::TestResult &result, const QString &peer_ip, long long port)
{
    const QString port_text = QString::number(port);
    switch (result.outcome) {
    case diag::TestOutcome::Pass:
        return QStringLiteral("✅ PASS — Port %1 is open on %2. The peer's server is reachable. If "
                              "the app still won't connect, check both are on same version.")
            .arg(port_text, peer_ip);
    case diag::TestOutcome::Refused:
        return QStringLiteral("❌ FAIL — Connection refused. %1:%2 is reachable but the port is "
                              "closed. Is the app running on the peer? Is the port correct?")
            .arg(peer_ip, port_text);
    case diag::TestOutcome::Timeout:
        return QStringLiteral("❌ FAIL — Timeout reaching %1:%2. Most likely causes: (1) different "
                              "networks/NAT blocking you, (2) Windows Firewall on peer, (3) wrong "
                              "IP address.")
            .arg(peer_ip, port_text);
    case diag::TestOutcome::Failed:
        break;
    }
    // Both values go in with a single arg call: a "%2" inside the system's message stays as it is,
    // where chained calls would put the address there.
    return QStringLiteral("❌ FAIL — %1. The IP %2 may not be routable from this machine.")
        .arg(QString::fromStdString(result.message), peer_ip);
}
