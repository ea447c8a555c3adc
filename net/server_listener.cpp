#include "net/server_listener.h"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "common/console.h"
#include "common/port_text.h"
#include "common/tunables.h"

namespace {

// Not failures: artifacts of the non-blocking listening socket (the connection went away
// between the wait and the accept) or a signal.
bool accept_retry(int code)
{
#ifdef _WIN32
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
#else
    return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
#endif
}

net::Socket open_listening_socket(long long port)
{
    // bind() cannot even be given such a number.
    if (!port_in_range(port))
        throw net::NetError(net::ErrorKind::Other, 0, "bind(): port must be 0-65535.");
    net::Socket sock = net::Socket::tcp();
    const int on = 1;
#ifdef _WIN32
    // SO_REUSEADDR on Windows would let another program bind the same port and take our
    // connections; the exclusive form is the safe one there.
    const int option = SO_EXCLUSIVEADDRUSE;
#else
    const int option = SO_REUSEADDR;
#endif
    if (::setsockopt(sock.handle(), SOL_SOCKET, option, reinterpret_cast<const char *>(&on),
                     sizeof on) != 0)
        net::throw_error(net::last_error_code());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(sock.handle(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        net::throw_error(net::last_error_code());
    if (::listen(sock.handle(), 5) != 0)
        net::throw_error(net::last_error_code());
    // Non-blocking, so that an accept after a wait can never hang if the connection vanished.
    net::set_blocking(sock.handle(), false);
    return sock;
}

} // namespace

ServerListener::ServerListener(long long port, QObject *parent) : QThread(parent), port(port)
{
    qRegisterMetaType<DirectSocketPtr>("DirectSocketPtr");
}

ServerListener::~ServerListener()
{
    // The accept wait is bounded, so this returns within about one wait.
    stop();
    wait();
}

void ServerListener::stop()
{
    running = false;
    std::lock_guard<std::mutex> guard(socket_mutex);
    // Only a shutdown here: the server thread may be inside a call on the descriptor, so it
    // closes the socket itself when it leaves run().
    if (socket_open)
        server_socket.shutdown_both();
}

void ServerListener::run()
{
    try {
        net::Socket sock = open_listening_socket(port);
        std::lock_guard<std::mutex> guard(socket_mutex);
        server_socket = std::move(sock);
        socket_open = true;
    } catch (const std::exception &e) {
        const QString error = QString::fromStdString(e.what());
        console_line(QStringLiteral("Server error: ") + error);
        emit setup_failed(error);
        return;
    }
    listening = true;
    console_line("Server listening on port " + std::to_string(port));

    const net::native_socket handle = server_socket.handle();
    while (running) {
        try {
            if (!net::wait_readable(handle, tunables::accept_wait_ms.load()) || !running)
                continue;
            sockaddr_in addr{};
#ifdef _WIN32
            int len = sizeof addr;
#else
            socklen_t len = sizeof addr;
#endif
#ifdef SOCK_CLOEXEC
            // Not inherited by processes that the program starts.
            const net::native_socket client =
                ::accept4(handle, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
#else
            const net::native_socket client =
                ::accept(handle, reinterpret_cast<sockaddr *>(&addr), &len);
#endif
            if (client == net::invalid_socket) {
                const int code = net::last_error_code();
                if (accept_retry(code))
                    continue;
                net::throw_error(code);
            }
            net::Socket accepted(client);
            if (!running)
                break; // a stop came in while accepting: it is not handed over
            // Some systems pass the listening socket's non-blocking mode on.
            net::set_blocking(accepted.handle(), true);
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
            console_line("New connection from " + std::string(host) + ":" +
                         std::to_string(ntohs(addr.sin_port)));
            auto wrapped = std::make_shared<DirectSocket>(std::move(accepted));
            emit new_connection(wrapped);
        } catch (const std::exception &e) {
            if (running)
                console_line(std::string("Accept error: ") + e.what());
        }
    }

    std::lock_guard<std::mutex> guard(socket_mutex);
    socket_open = false;
    server_socket.close();
}
