/*
 * Builds the troubleshooting text as one HTML string from fixed wording; it reads no settings and
 * no state. Each entry passes through item(), which puts a bold heading above its lines, and the
 * entries are then joined in the order in which they are listed.
 */
#include "diag/help_text.h"

#include <QStringList>

namespace {

// Heading and lines are inserted as markup without escaping, so callers must write quotes and
// ampersands meant as text as entities. A heading with two lines gives three rows, with no break
// after the last one.
QString item(const QString &heading, const QStringList &lines)
{
    return QStringLiteral("<b>") + heading + QStringLiteral("</b><br>") +
           lines.join(QStringLiteral("<br>"));
}

} // namespace

QString common_issues_html()
{
    // A fixed example rule: the text is built once and does not follow the listen port.
    const QString firewall_rule =
        QStringLiteral("netsh advfirewall firewall add rule name=&quot;Quillmoor&quot; dir=in "
                       "action=allow protocol=TCP localport=47000");
    // The firewall entry has five lines, the third being the rule in code style. Its quotes are
    // entities in the source but appear as plain quotes, so the command can be copied from the
    // view as it is.
    const QStringList items{
        item(
            QStringLiteral("❌ Different WiFi networks (most common!)"),
            {QStringLiteral("Two PCs on different routers CANNOT connect directly — each is behind "
                            "NAT. Fix: use a VPN (Tailscale/ZeroTier is free and easy), or both "
                            "connect to the same network.")}),
        item(
            QStringLiteral("❌ Windows Firewall blocking inbound"),
            {QStringLiteral("Even on the same network, Windows blocks inbound connections by "
                            "default."),
             QStringLiteral("Fix: Windows Defender Firewall → Allow an app → add Quillmoor "
                            "(quillmoor.exe) for Private networks. Or run in PowerShell as admin:"),
             QStringLiteral("<code>") + firewall_rule + QStringLiteral("</code>"),
             QStringLiteral("The installer's rule covers Private networks only, and Windows "
                            "treats a new network as Public until you change it. To see or "
                            "change the network's profile: Settings → Network &amp; internet → "
                            "Properties → Private network."),
             QStringLiteral("Without the installer (the portable zip), Windows asks at the first "
                            "start whether Quillmoor may accept connections: tick Private "
                            "networks and click Allow access.")}),
        item(
            QStringLiteral("❌ Wrong IP address"),
            {QStringLiteral("Check &quot;Your IPs&quot; in the main panel — there may be multiple. "
                            "Give your peer the one on the same network as them (e.g. 192.168.x.x "
                            "for LAN, 100.x.x.x for Tailscale VPN).")}),
        item(QStringLiteral("❌ Port already in use"),
             {QStringLiteral("Another app or a crashed previous instance may be holding the port. "
                             "Try changing the Listen Port to something else and clicking Apply "
                             "Port.")}),
    };
    // Two breaks leave one blank row between entries: the first ends the last line, the second
    // makes the gap. Four entries get three gaps, and none follows the last.
    return items.join(QStringLiteral("<br><br>"));
}
