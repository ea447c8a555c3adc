#include "net/server_listener.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/tunables.h"
#include "net/socket_native.h"

namespace {

net::Socket open_listening_socket(long long port)
{
    net::Socket sock = net::Socket::tcp();
    sock.claim_port();
    sock.bind(port, false);
    sock.listen(5);
    // Non-blocking, so that an accept after a wait can never hang if the connection vanished.
    net::set_blocking(sock.handle(), false);
    return sock;
}

// Another listener holds the port, or (on Windows, where the listening socket is exclusive)
// a connection accepted on it earlier is still open or closing: Windows refuses a new
// exclusive bind until such connections are gone, TIME_WAIT included. WSAEACCES is also
// what Wine answers, and what Windows says for a port in a range the system reserved.
bool port_is_taken(int code)
{
#ifdef _WIN32
    return code == WSAEADDRINUSE || code == WSAEACCES;
#else
    return code == EADDRINUSE;
#endif
}

// The process (or the system) has no descriptor left for the connection: it waits in the
// backlog until one is free, and trying again at once would only spin.
bool out_of_descriptors(int code)
{
#ifdef _WIN32
    return code == WSAEMFILE || code == WSAENOBUFS;
#else
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
#endif
}

// How long the accept loop rests when it is out of descriptors.
constexpr auto OUT_OF_DESCRIPTORS_PAUSE = std::chrono::milliseconds(100);

} // namespace

QString setup_failure_text(long long port, const QString &error, int code)
{
    if (!port_is_taken(code))
        return error;
    return error + QStringLiteral(" \u2014 port %1 is held by another program or by a "
                                  "connection that is still closing; choose another port, or "
                                  "wait a few minutes, and click Apply Port")
                       .arg(port);
}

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
        const auto *net_error = dynamic_cast<const net::NetError *>(&e);
        emit setup_failed(setup_failure_text(port, error, net_error ? net_error->code() : 0));
        return;
    }
    listening = true;
    console_line("Server listening on port " + std::to_string(port));
    emit listening_started();

    const net::native_socket handle = server_socket.handle();
    // One line when the descriptors run out and one when connections are taken again, not
    // one per try.
    bool starved = false;
    while (running) {
        try {
            if (!net::wait_readable(handle, tunables::accept_wait_ms.load()) || !running)
                continue;
            std::string peer;
            net::Socket accepted = server_socket.accept(&peer);
            // Not a failure: the connection went away between the wait and the accept.
            if (!accepted.valid())
                continue;
            if (starved) {
                starved = false;
                console_line("Accepting connections again");
            }
            // Handed over even when a stop came in while accepting: the peer is connected.
            console_line("New connection from " + peer);
            auto wrapped = std::make_shared<DirectSocket>(std::move(accepted));
            emit new_connection(wrapped);
        } catch (const net::NetError &e) {
            if (!running)
                continue;
            if (!out_of_descriptors(e.code())) {
                console_line(std::string("Accept error: ") + e.what());
                continue;
            }
            if (!starved)
                console_line(std::string("Accept error: ") + e.what() +
                             " \u2014 new connections wait until descriptors are free again");
            starved = true;
            std::this_thread::sleep_for(OUT_OF_DESCRIPTORS_PAUSE);
        } catch (const std::exception &e) {
            if (running)
                console_line(std::string("Accept error: ") + e.what());
        }
    }

    std::lock_guard<std::mutex> guard(socket_mutex);
    socket_open = false;
    server_socket.close();
}
