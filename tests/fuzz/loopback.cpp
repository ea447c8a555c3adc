/*
 * Opens one listening TCP socket on a port the system picks, then has each make() call connect to
 * it and accept the connection in the same thread, which the listen backlog allows.
 */
#include "loopback.h"

LoopbackPairs::LoopbackPairs() : listener(net::Socket::tcp())
{
    listener.bind(0, true);
    listener.listen(4);
    port = listener.local_port();
}

std::pair<net::Socket, net::Socket> LoopbackPairs::make()
{
    net::Socket client = net::tcp_connect("127.0.0.1", port, 5000);
    net::Socket accepted = listener.accept();
    if (!accepted.valid())
        net::throw_error(net::last_error_code());
    return {std::move(client), std::move(accepted)};
}
