// Binding, listening, accepting and the addresses of a socket's two ends, alike on both
// systems.

#include "net/socket_native.h"

namespace net {

// An empty string means the address could not be rendered; peer_text and host_ipv4_addresses test
// for it.
std::string native::address_text(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
        return std::string();
    return text;
}

void Socket::bind(long long port, bool loopback)
{
    // Must run before the cast to unsigned short below, which would silently wrap a large value:
    // 65616 would become port 80.
    check_port(port, "bind");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(handle_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        native::throw_last_error();
}

void Socket::listen(int backlog)
{
    if (::listen(handle_, backlog) != 0)
        native::throw_last_error();
}

// Returns an empty Socket when no connection is ready or a signal interrupted the call, so callers
// test valid() before using it; other errors are thrown.
Socket Socket::accept(std::string *peer)
{
    sockaddr_in addr{};
    const native_socket client = native::accept_into(handle_, addr);
    if (client == invalid_socket) {
        // Read before any other call can overwrite the thread's last error.
        const int code = last_error_code();
        if (native::would_block(code) || native::interrupted(code))
            return Socket();
        throw_error(code);
    }
    // Owned from here on, so an exception from the calls below still closes the descriptor.
    Socket accepted(client);
    native::disinherit(client);
    // Windows and some BSDs pass the listening socket's non-blocking mode on.
    set_blocking(client, true);
    if (peer)
        *peer = native::address_text(addr) + ":" + std::to_string(ntohs(addr.sin_port));
    return accepted;
}

// Gives 0 when the socket is invalid or the system cannot name its end, so 0 is never a usable
// port.
int Socket::local_port() const
{
    sockaddr_in addr{};
    native::address_length len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Never fails on a lost connection: getpeername then returns an error and the text is "unknown".
// The family is checked because the bytes are read as an IPv4 address.
std::string Socket::peer_text() const
{
    sockaddr_in addr{};
    native::address_length len = sizeof addr;
    if (!valid() || ::getpeername(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return "unknown";
    const std::string host = native::address_text(addr);
    if (host.empty())
        return "unknown";
    return host + ":" + std::to_string(ntohs(addr.sin_port));
}

// Failure shows only as an empty string, which udp_route_address turns into an exception.
std::string Socket::local_address() const
{
    sockaddr_in addr{};
    native::address_length len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return std::string();
    return native::address_text(addr);
}

} // namespace net
