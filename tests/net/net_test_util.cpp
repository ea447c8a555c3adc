#include "net_test_util.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace {
#ifdef _WIN32
using sock_len = int;
#else
using sock_len = socklen_t;
#endif
} // namespace

LoopbackPair make_loopback_pair()
{
    net::Socket listener = net::Socket::tcp();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.handle(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener.handle(), 1) != 0)
        throw std::runtime_error("cannot listen on loopback");
    LoopbackPair pair;
    pair.client = net::tcp_connect("127.0.0.1", local_port(listener), 5000);
    const net::native_socket accepted = ::accept(listener.handle(), nullptr, nullptr);
    if (accepted == net::invalid_socket)
        throw std::runtime_error("accept failed");
    pair.server = net::Socket(accepted);
    return pair;
}

std::string from_hex(const char *hex)
{
    std::string bytes;
    std::string digits;
    for (const char *p = hex; *p; ++p) {
        if (*p == ' ')
            continue;
        digits += *p;
        if (digits.size() == 2) {
            bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return bytes;
}

std::string read_exact(net::Socket &sock, std::size_t n)
{
    std::string data(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = sock.recv_some(&data[got], n - got);
        if (r == 0)
            throw std::runtime_error("end of stream after " + std::to_string(got) + " bytes");
        got += r;
    }
    return data;
}

void close_with_reset(net::Socket &sock)
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    ::setsockopt(sock.handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option),
                 sizeof option);
    sock.close();
}

std::size_t bytes_waiting(const net::Socket &sock)
{
#ifdef _WIN32
    u_long count = 0;
    ::ioctlsocket(sock.handle(), FIONREAD, &count);
#else
    int count = 0;
    ::ioctl(sock.handle(), FIONREAD, &count);
#endif
    return static_cast<std::size_t>(count);
}

int local_port(const net::Socket &sock)
{
    sockaddr_in addr{};
    sock_len len = sizeof addr;
    ::getsockname(sock.handle(), reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}
