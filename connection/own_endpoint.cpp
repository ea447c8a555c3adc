/*
 * Tells whether a typed address and port lead back to this program's own listener, and words the
 * warning for it. The port is compared first, so the address matters only when the ports agree; it
 * then counts as own by loopback form, by name or by the list passed in.
 */
#include "connection/own_endpoint.h"

#include <algorithm>

#include <QStringList>

namespace {

// 127.0.0.0/8 in dotted form (each part a number up to 255).
bool is_loopback(const QString &ip)
{
    const QStringList parts = ip.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || part.isEmpty() || value < 0 || value > 255)
            return false;
    }
    return parts[0] == QLatin1String("127");
}

} // namespace

bool is_own_endpoint(const QString &ip, long long port, long long own_port,
                     const std::vector<std::string> &own_addresses)
{
    if (own_port <= 0 || port != own_port)
        return false;
    const QString host = ip.trimmed();
    if (is_loopback(host) || host == QLatin1String("0.0.0.0") ||
        host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const std::string text = host.toStdString();
    return std::find(own_addresses.begin(), own_addresses.end(), text) != own_addresses.end();
}

QString own_endpoint_warning(const QString &ip, long long port)
{
    return QStringLiteral("%1:%2 is this app's own address and port. Enter the peer's IP and "
                          "port.")
        .arg(ip.trimmed())
        .arg(port);
}
