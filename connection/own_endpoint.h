#pragma once

#include <string>
#include <vector>

#include <QString>

// Whether an address and port that the user typed name this program's own listen server:
// "Connect" would then connect the window to itself, which ends in a lost connection and
// tells the user nothing. Pure, for the connect form's checks.
//
// `own_port` is the port this program listens on (0 while it listens on none: another
// program may hold the port then). `own_addresses` are this computer's IPv4 addresses
// (interface_ipv4_addresses()); loopback, "localhost" and 0.0.0.0 always count as its own.
bool is_own_endpoint(const QString &ip, long long port, long long own_port,
                     const std::vector<std::string> &own_addresses);

// The warning shown instead of connecting.
QString own_endpoint_warning(const QString &ip, long long port);
