#pragma once

// Plain loopback sockets for the diagnostics tests: a listener that is not this program, and a
// port held without listening (so that the listen server cannot bind it and connects to it are
// refused).

#include "net/socket_layer.h"

class RawSocket {
public:
    // Binds to `any ? 0.0.0.0 : 127.0.0.1` on a port the system chooses, or on `port`.
    explicit RawSocket(bool any = false, int port = 0) : sock(net::Socket::tcp())
    {
        try {
            sock.bind(port, !any);
            bound = true;
        } catch (const net::NetError &) {
            bound = false;
        }
        bound_port = sock.local_port();
    }

    bool listen(int backlog = 8)
    {
        try {
            sock.listen(backlog);
            return true;
        } catch (const net::NetError &) {
            return false;
        }
    }

    // The next pending connection, waiting at most timeout_ms for it.
    net::Socket accept(int timeout_ms)
    {
        if (!net::wait_readable(sock.handle(), timeout_ms))
            return net::Socket();
        return sock.accept();
    }

    int port() const { return bound_port; }
    bool ok() const { return bound; }

private:
    net::Socket sock;
    bool bound = false;
    int bound_port = 0;
};
