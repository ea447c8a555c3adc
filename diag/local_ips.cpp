#include "diag/local_ips.h"

#include <exception>

#include "net/socket_layer.h"

const char *const test_targets[5] = {"1.1.1.1", "100.64.0.1", "10.0.0.1", "192.168.1.1",
                                     "172.16.0.1"};

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");

std::optional<std::string> route_address_to(const std::string &ip)
{
    try {
        return net::udp_route_address(ip, 80);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<QString> route_address(const AddressSource &source, const std::string &ip)
{
    if (!source.route_address)
        return std::nullopt;
    try {
        if (const std::optional<std::string> address = source.route_address(ip))
            return QString::fromStdString(*address);
    } catch (...) {
        // A target without a route is simply skipped.
    }
    return std::nullopt;
}

} // namespace

AddressSource system_address_source()
{
    return AddressSource{net::host_ipv4_addresses, route_address_to, net::interface_ipv4_addresses};
}

std::function<QStringList()> discover_ips_hook;

QStringList discover_local_ips()
{
    return discover_ips_hook ? discover_ips_hook() : get_all_local_ips();
}

QStringList get_all_local_ips()
{
    return get_all_local_ips(system_address_source());
}

QStringList get_all_local_ips(const AddressSource &source)
{
    QStringList ips;

    std::vector<std::string> host_addresses;
    try {
        if (source.host_addresses)
            host_addresses = source.host_addresses();
    } catch (...) {
        // The host name stage is optional; the routes below still find the adapters.
    }
    for (const std::string &raw : host_addresses) {
        const QString ip = QString::fromStdString(raw);
        if (ip != LOOPBACK && !ips.contains(ip))
            ips.append(ip);
    }

    // The default route's address goes first: it is the one a peer most likely reaches.
    // Loopback is kept here, since it is then the only route there is.
    if (const std::optional<QString> ip = route_address(source, "8.8.8.8")) {
        if (!ips.contains(*ip))
            ips.prepend(*ip);
    }

    for (const char *target : test_targets) {
        const std::optional<QString> ip = route_address(source, target);
        if (ip && *ip != LOOPBACK && !ips.contains(*ip))
            ips.append(*ip);
    }

    std::vector<std::string> interface_addresses;
    try {
        if (source.interface_addresses)
            interface_addresses = source.interface_addresses();
    } catch (...) {
        // Without the list the routes above still stand.
    }
    for (const std::string &raw : interface_addresses) {
        const QString ip = QString::fromStdString(raw);
        if (ip != LOOPBACK && !ips.contains(ip))
            ips.append(ip);
    }

    if (ips.isEmpty())
        ips.append(LOOPBACK);
    return ips;
}

QString ips_display_text(const QStringList &ips)
{
    const QString separator = ips.size() > 3 ? QStringLiteral("\n") : QStringLiteral("  |  ");
    return QStringLiteral("Your IPs: ") + ips.join(separator);
}
