#include "app/quillmoor.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include "ui/ui_hooks.h"
#include "common/port_text.h"
#include "diag/check_connections.h"
#include "diag/check_texts.h"
#include "diag/local_ips.h"
#include "diag/netinfo.h"
#include "connection/connection_panel.h"
#include "connection/listen_server.h"

void Quillmoor::refresh_local_ips()
{
    local_ips = discover_local_ips();
    connection_panel->show_local_ips(local_ips);
    if (netinfo_label)
        refresh_netinfo();
}

void Quillmoor::refresh_netinfo()
{
    // A discovery of its own: the panel's "Your IPs" changes only on "Refresh IPs".
    const QStringList ips = discover_local_ips();
    const bool server_running = listen_server && listen_server->running();
    netinfo_label->setText(network_info_text(
        ips, connection_panel->peer_ip_input()->text().trimmed(), server_port, server_running));
}

void Quillmoor::run_self_test()
{
    selftest_result->setText(QStringLiteral("Testing..."));
    // The test blocks the window; let the text show first.
    QApplication::processEvents();
    const long long port = server_port;
    selftest_result->setText(self_test_text(diag::self_test_connection(port), port));
}

void Quillmoor::run_reach_test()
{
    const QString peer_ip = connection_panel->peer_ip_input()->text().trimmed();
    const QString port_text = connection_panel->peer_port_input()->text().trimmed();
    if (peer_ip.isEmpty() || port_text.isEmpty()) {
        reach_result->setText(
            QStringLiteral("⚠ Enter a Peer IP and Port in the main panel first."));
        return;
    }
    const std::optional<long long> port = parse_port_text(port_text);
    if (!port) {
        reach_result->setText(QStringLiteral("⚠ Invalid port number."));
        return;
    }

    reach_result->setText(QStringLiteral("Testing %1:%2 ...").arg(peer_ip, QString::number(*port)));
    QApplication::processEvents();
    // No connection can be made to such a port; naming the port is more useful to the user
    // than the system's complaint.
    if (!port_in_range(*port)) {
        reach_result->setText(QStringLiteral("⚠ Invalid port number."));
        return;
    }
    const diag::TestResult result = diag::reach_test_connection(peer_ip.toStdString(), *port);
    reach_result->setText(reach_test_text(result, peer_ip, *port));
}
