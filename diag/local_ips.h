#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

// Where discovery gets its raw answers. The real source asks the system; tests inject their own.
struct AddressSource {
    // Stage 1: the addresses that the host name resolves to (IPv4), in resolver order, or
    // nothing when the stage fails. Addresses already returned stay even if a later one fails.
    std::function<std::vector<std::string>()> host_addresses;
    // Stages 2 and 3: the local address of a UDP socket connected to ip:80, or nothing.
    std::function<std::optional<std::string>(const std::string &ip)> route_address;
    // Stage 4: the addresses of every interface that is up, loopback left out. A network
    // without a default route (a direct cable, a lab switch, many VPNs) shows only here.
    std::function<std::vector<std::string>()> interface_addresses;
};

AddressSource system_address_source();

// The probe targets of stage 3, in order.
extern const char *const test_targets[5];

// The addresses that the window shows: the hook's when a test has set one, else the system's.
// Tests set it so that a window opens without asking the system.
extern std::function<QStringList()> discover_ips_hook;
QStringList discover_local_ips();

// The ordered, never empty list of this computer's IPv4 addresses.
QStringList get_all_local_ips();
QStringList get_all_local_ips(const AddressSource &source);

// "Your IPs: " followed by the addresses: joined by "  |  " for one to three, by line feeds
// for four or more.
QString ips_display_text(const QStringList &ips);
