#pragma once

#include <QString>
#include <QStringList>

// The network information of the Diagnostics tab: the local addresses, whether the peer's
// address shares a /24 with one of them, and whether the listen server runs.

// "192.168.1.20" -> "192.168.1.x".
QString subnet_of(const QString &ip);

// True when the first three dot-separated fields of both texts are equal as texts (a peer
// text with fewer than three fields never matches; numbers are not normalised).
bool same_subnet(const QString &local_ip, const QString &peer_text);

// The label's lines, joined by line feeds. peer_text is the trimmed "Peer IP:" field.
QString network_info_text(const QStringList &ips, const QString &peer_text, long long server_port,
                          bool server_running);
