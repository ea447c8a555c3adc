#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

LoopbackPairs::LoopbackPairs() : listener(net::Socket::tcp())
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.handle(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener.handle(), 4) != 0)
        net::throw_error(net::last_error_code());
    socklen_t len = sizeof addr;
    ::getsockname(listener.handle(), reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
}

std::pair<net::Socket, net::Socket> LoopbackPairs::make()
{
    net::Socket client = net::tcp_connect("127.0.0.1", port, 5000);
    const int accepted = ::accept(listener.handle(), nullptr, nullptr);
    if (accepted < 0)
        net::throw_error(net::last_error_code());
    return {std::move(client), net::Socket(accepted)};
}
