// Name look-ups and outgoing connections on BSD sockets.

#include "net/socket_layer.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// Resolves an IPv4 address (dotted or a name) into addr; the port is filled in by the caller.
void resolve_ipv4(const std::string &host, sockaddr_in &addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        if (rc == EAI_SYSTEM)
            throw_error(last_error_code());
        throw NetError(ErrorKind::Other, rc, rc != 0 ? ::gai_strerror(rc) : "Name not resolved");
    }
    std::memcpy(&addr, result->ai_addr, sizeof addr);
    ::freeaddrinfo(result);
}

} // namespace

Socket tcp_connect(const std::string &host, long long port, int timeout_ms)
{
    check_port(port, "connect");
    sockaddr_in addr{};
    resolve_ipv4(host, addr);
    addr.sin_port = htons(static_cast<unsigned short>(port));

    Socket sock = Socket::tcp();
    // A non-blocking connect lets us bound the wait ourselves.
    set_blocking(sock.handle(), false);
    if (::connect(sock.handle(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int code = last_error_code();
        if (code != EINPROGRESS && code != EINTR)
            throw_error(code);
        if (!wait_writable(sock.handle(), timeout_ms > 0 ? timeout_ms : -1))
            throw NetError(ErrorKind::Timeout, 0, "timed out");
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(sock.handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            throw_error(last_error_code());
        if (error != 0)
            throw_error(error);
    }
    set_blocking(sock.handle(), true);
    return sock;
}

std::string udp_route_address(const std::string &ipv4, int port)
{
    check_port(port, "connect");
    sockaddr_in addr{};
    resolve_ipv4(ipv4, addr); // a dotted address resolves to itself without a look-up
    addr.sin_port = htons(static_cast<unsigned short>(port));
    Socket sock = Socket::udp();
    // Connecting a datagram socket only picks a route; nothing is sent.
    if (::connect(sock.handle(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        throw_error(last_error_code());
    const std::string local = sock.local_address();
    if (local.empty())
        throw_error(last_error_code());
    return local;
}

std::vector<std::string> host_ipv4_addresses()
{
    std::vector<std::string> found;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return found;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *results = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &results) != 0 || !results)
        return found;
    for (const addrinfo *it = results; it; it = it->ai_next) {
        if (it->ai_family != AF_INET || !it->ai_addr)
            break;
        const auto *addr = reinterpret_cast<const sockaddr_in *>(it->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        // A result that cannot be rendered ends the list; what came before it counts.
        if (!::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text))
            break;
        found.emplace_back(text);
    }
    ::freeaddrinfo(results);
    return found;
}

} // namespace net
