#pragma once

// Plain loopback sockets for the diagnostics tests: a listener that is not this program, and a
// port held without listening (so that the listen server cannot bind it and connects to it are
// refused).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "net/socket_layer.h"

class RawSocket {
public:
    // Binds to `any ? 0.0.0.0 : 127.0.0.1` on a port the system chooses, or on `port`.
    explicit RawSocket(bool any = false, int port = 0) : sock(net::Socket::tcp())
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(port));
        bound = ::bind(sock.handle(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(sock.handle(), reinterpret_cast<sockaddr *>(&addr), &len);
        bound_port = ntohs(addr.sin_port);
    }

    bool listen(int backlog = 8) { return ::listen(sock.handle(), backlog) == 0; }

    // The next pending connection, waiting at most timeout_ms for it.
    net::Socket accept(int timeout_ms)
    {
#ifdef _WIN32
        WSAPOLLFD ready{sock.handle(), POLLRDNORM, 0};
        if (::WSAPoll(&ready, 1, timeout_ms) <= 0)
            return net::Socket();
#else
        pollfd ready{sock.handle(), POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0)
            return net::Socket();
#endif
        const net::native_socket client = ::accept(sock.handle(), nullptr, nullptr);
        return net::Socket(client);
    }

    int port() const
    {
        return bound_port;
    }
    bool ok() const
    {
        return bound;
    }

private:
    net::Socket sock;
    bool bound = false;
    int bound_port = 0;
};
