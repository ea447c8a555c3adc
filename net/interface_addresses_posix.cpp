// The addresses of the network interfaces on BSD sockets (getifaddrs).

#include "net/socket_native.h"

#include <algorithm>

#include <ifaddrs.h>
#include <net/if.h>

namespace net {

// Returns each address once, in the system's order. A failed query gives an empty list, just as
// having no address does.
std::vector<std::string> interface_ipv4_addresses()
{
    std::vector<std::string> found;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *it = list; it; it = it->ifa_next) {
        // An entry may carry no address, so the pointer is tested before the family is read. The
        // family check also makes the cast to sockaddr_in below valid.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *addr = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
        // 127.0.0.0/8 is loopback wherever it is configured.
        if ((ntohl(addr->sin_addr.s_addr) >> 24) == 127)
            continue;
        std::string text = native::address_text(*addr);
        if (!text.empty() && std::find(found.begin(), found.end(), text) == found.end())
            found.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace net
