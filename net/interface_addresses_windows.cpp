// The addresses of the network adapters on Windows (GetAdaptersAddresses).

#include "net/socket_native.h"

#include <algorithm>
#include <vector>

#include <iphlpapi.h>

namespace net {

// Returns each IPv4 address once, in the system's order, and an empty list when the query fails.
std::vector<std::string> interface_ipv4_addresses()
{
    std::vector<std::string> found;
    ensure_started();
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                        GAA_FLAG_SKIP_FRIENDLY_NAME;
    // The list can grow between the call that sizes it and the one that fills it.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Starts as an overflow so that the loop runs at least once.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the size it needs in `size`, and the next pass enlarges the
    // buffer to that. Four passes bound the wait if the list keeps growing.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    // Also reached when the buffer was still too small on the last pass.
    if (rc != NO_ERROR)
        return found;
    // The entries and the addresses they link to lie inside `buffer`, so it must not be resized or
    // released during this walk.
    for (const auto *adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buffer.data());
         adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        // An adapter can hold several addresses.
        for (const IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next) {
            const SOCKADDR *raw = unicast->Address.lpSockaddr;
            if (!raw || raw->sa_family != AF_INET)
                continue;
            const auto *addr = reinterpret_cast<const sockaddr_in *>(raw);
            if ((ntohl(addr->sin_addr.s_addr) >> 24) == 127)
                continue;
            std::string text = native::address_text(*addr);
            if (!text.empty() && std::find(found.begin(), found.end(), text) == found.end())
                found.push_back(std::move(text));
        }
    }
    return found;
}

} // namespace net
