#include "app/quillmoor.h"

#include <QLabel>
#include <QLineEdit>

#include "connection/connection_panel.h"
#include "connection/listen_server.h"
#include "diag/diagnostics_tab.h"
#include "diag/local_ips.h"

// The window's diagnostics entry points: each gathers what the Diagnostics tab needs from the
// connection panel and the listen server and hands it over.

void Quillmoor::refresh_local_ips()
{
    connection_panel->show_local_ips(diagnostics_tab->refresh_local_ips());
    refresh_netinfo();
}

void Quillmoor::refresh_netinfo()
{
    // A discovery of its own: the panel's "Your IPs" changes only on "Refresh IPs".
    const QStringList ips = discover_local_ips();
    const bool server_running = listen_server && listen_server->running();
    diagnostics_tab->refresh_netinfo(ips, connection_panel->peer_ip_input()->text(), server_port,
                                     server_running);
}

void Quillmoor::show_server_state()
{
    if (stopped)
        return;
    diagnostics_tab->show_server_state(server_port, listen_server && listen_server->running());
}

void Quillmoor::run_self_test()
{
    diagnostics_tab->run_self_test(server_port);
}

void Quillmoor::run_reach_test()
{
    diagnostics_tab->run_reach_test(connection_panel->peer_ip_input()->text(),
                                    connection_panel->peer_port_input()->text());
}

void Quillmoor::repair_winsock()
{
    diagnostics_tab->repair_winsock();
}
