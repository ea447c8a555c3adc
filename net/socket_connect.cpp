// Name look-ups and outgoing connections, alike on both systems.

#include "net/socket_native.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace net {

namespace {

// Resolves an IPv4 address (dotted or a name) into addr; the port is filled in by the caller.
void resolve_ipv4(const std::string &host, sockaddr_in &addr)
{
    ensure_started();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result)
        native::throw_lookup_error(rc);
    std::memcpy(&addr, result->ai_addr, sizeof addr);
    ::freeaddrinfo(result);
}

// How often a connect that may be abandoned looks at its flag: an abandoned attempt ends
// within this.
constexpr int ABANDON_CHECK_MS = 50;

// Waits for a non-blocking connect to finish, at most timeout_ms (0 or less: without limit).
// False when the time ran out.
bool wait_connected(native_socket handle, int timeout_ms, const std::atomic<bool> *abandon)
{
    if (!abandon)
        return wait_writable(handle, timeout_ms > 0 ? timeout_ms : -1);
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (abandon->load())
            throw NetError(ErrorKind::Closed, 0, "Socket closed");
        int slice = ABANDON_CHECK_MS;
        if (timeout_ms > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                    .count();
            if (left <= 0)
                return false;
            if (left < slice)
                slice = static_cast<int>(left);
        }
        if (wait_writable(handle, slice))
            return true;
    }
}

} // namespace

Socket tcp_connect(const std::string &host, long long port, int timeout_ms,
                   const std::atomic<bool> *abandon)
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
        if (!native::connect_underway(code))
            throw_error(code);
        if (!wait_connected(sock.handle(), timeout_ms, abandon))
            throw NetError(ErrorKind::Timeout, 0, "timed out");
        int error = 0;
        native::address_length len = sizeof error;
        if (::getsockopt(sock.handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                         &len) != 0)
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
    ensure_started();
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
        std::string text = native::address_text(*addr);
        // A result that cannot be rendered ends the list; what came before it counts.
        if (text.empty())
            break;
        found.push_back(std::move(text));
    }
    ::freeaddrinfo(results);
    return found;
}

} // namespace net
