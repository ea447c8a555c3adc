/*
 * Writes the network report as plain text in three sections: local addresses, subnet comparison
 * with the peer, and port status. Everything comes from the arguments, so equal input gives equal
 * text and nothing is looked up or connected to.
 */
#include "diag/netinfo.h"

namespace {

QStringList first_three_fields(const QString &text)
{
    return text.split(QLatin1Char('.')).mid(0, 3);
}

} // namespace

QString subnet_of(const QString &ip)
{
    return first_three_fields(ip).join(QLatin1Char('.')) + QStringLiteral(".x");
}

bool same_subnet(const QString &local_ip, const QString &peer_text)
{
    return first_three_fields(local_ip) == first_three_fields(peer_text);
}

QString network_info_text(const QStringList &ips, const QString &peer_text, long long server_port,
                          bool server_running)
{
    QStringList lines{QStringLiteral("=== Your Network Interfaces ===")};
    for (const QString &ip : ips)
        lines << QStringLiteral("  %1  (subnet: %2)").arg(ip, subnet_of(ip));

    // The empty string becomes a blank line between sections once the lines are joined.
    lines << QString() << QStringLiteral("=== Subnet Compatibility ===");
    if (peer_text.isEmpty()) {
        lines << QStringLiteral("  (enter a peer IP in the main panel to check)");
    } else {
        // The loop goes on after a match, so two adapters in the peer's subnet give two lines; the
        // failure text needs every address to differ.
        bool matched = false;
        for (const QString &ip : ips) {
            if (!same_subnet(ip, peer_text))
                continue;
            matched = true;
            lines << QStringLiteral("  ✅ %1 and %2 are on the same subnet — direct connection "
                                    "should work")
                         .arg(ip, peer_text);
        }
        if (!matched) {
            lines << QStringLiteral("  ❌ %1 is NOT on the same subnet as any of your IPs")
                         .arg(peer_text)
                  << QStringLiteral("     Direct connection will FAIL unless you're using a VPN "
                                    "(Tailscale, ZeroTier, etc.)");
        }
    }

    lines << QString() << QStringLiteral("=== Port Status ===");
    if (server_running)
        lines << QStringLiteral("  ✅ Port %1 — server thread is running").arg(server_port);
    else
        lines << QStringLiteral("  ❌ Port %1 — server thread is NOT running, click Apply Port to "
                                "restart")
                     .arg(server_port);
    return lines.join(QLatin1Char('\n'));
}
