#include "net/socket_layer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace net {

namespace {

#ifdef _WIN32
using sock_len = int;
constexpr int SEND_FLAGS = 0;
#else
using sock_len = socklen_t;
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL; // a vanished peer must not kill us with SIGPIPE
#else
constexpr int SEND_FLAGS = 0; // SO_NOSIGPIPE is set on the socket instead
#endif
#endif

// Bytes handed to a single send()/recv(); Winsock takes an int.
constexpr std::size_t MAX_IO = 1u << 30;

#ifndef _WIN32
// A header and (up to MAX_IO of) its payload as one gathering write.
msghdr gathered(iovec (&parts)[2], const char *head, std::size_t head_size, const char *body,
                std::size_t body_size)
{
    parts[0].iov_base = const_cast<char *>(head);
    parts[0].iov_len = head_size;
    parts[1].iov_base = const_cast<char *>(body);
    parts[1].iov_len = body_size < MAX_IO ? body_size : MAX_IO;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body_size > 0 ? 2 : 1;
    return message;
}
#endif

[[noreturn]] void throw_last_error()
{
    throw_error(last_error_code());
}

void close_handle(native_socket handle)
{
#ifdef _WIN32
    ::closesocket(handle);
#else
    ::close(handle);
#endif
}

bool interrupted(int code)
{
#ifdef _WIN32
    return code == WSAEINTR;
#else
    return code == EINTR;
#endif
}

// Waits until the socket is readable (or writable). Returns 1 when ready, 0 on time-out;
// throws on failure. timeout_ms < 0 waits without limit. Interrupted waits are repeated with
// the full time-out, which only lengthens a wait that was going to be long anyway.
int wait_ready(native_socket handle, bool for_write, int timeout_ms)
{
    for (;;) {
#ifdef _WIN32
        // select() has no descriptor-number limit on Winsock and exists everywhere.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(handle, &set);
        fd_set errors;
        FD_ZERO(&errors);
        FD_SET(handle, &errors);
        timeval tv{};
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        const int rc = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errors,
                                timeout_ms < 0 ? nullptr : &tv);
#else
        pollfd pfd{};
        pfd.fd = handle;
        pfd.events = for_write ? POLLOUT : POLLIN;
        const int rc = ::poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
#endif
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        const int code = last_error_code();
        if (!interrupted(code))
            throw_error(code);
    }
}

std::string address_text(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
        return std::string();
    return text;
}

#ifndef _WIN32
// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer).
[[maybe_unused]] const char *strerror_result(const char *text, const char *)
{
    return text;
}
[[maybe_unused]] const char *strerror_result(int rc, const char *buffer)
{
    return rc == 0 ? buffer : nullptr;
}
#endif

} // namespace

int last_error_code()
{
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

void throw_error(int code)
{
    throw NetError(classify_error(code), code, system_error_text(code));
}

void set_blocking(native_socket handle, bool blocking)
{
#ifdef _WIN32
    u_long mode = blocking ? 0 : 1;
    if (::ioctlsocket(handle, FIONBIO, &mode) != 0)
        throw_last_error();
#else
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0)
        throw_last_error();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) < 0)
        throw_last_error();
#endif
}

bool wait_readable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, false, timeout_ms) != 0;
}

const char *error_kind_name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Closed:
    case ErrorKind::Timeout:
        return "ConnectionError";
    case ErrorKind::Reset:
        return "ConnectionResetError";
    case ErrorKind::Aborted:
        return "ConnectionAbortedError";
    case ErrorKind::Refused:
    case ErrorKind::Other:
        break;
    }
    return "OSError";
}

std::string system_error_text(int code)
{
#ifdef _WIN32
    wchar_t *wide = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
    std::string text;
    if (length > 0 && wide) {
        const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr,
                                                0, nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<std::size_t>(bytes));
            ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), &text[0], bytes,
                                  nullptr, nullptr);
        }
    }
    if (wide)
        ::LocalFree(wide);
    // The system's texts end in ".\r\n"; a message is embedded in other sentences.
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "Unknown error";
    return "[WinError " + std::to_string(code) + "] " + text;
#else
    char buffer[256] = {};
    const char *text = strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer);
    if (!text || !*text)
        return "Unknown error " + std::to_string(code);
    return text;
#endif
}

ErrorKind classify_error(int code)
{
#ifdef _WIN32
    switch (code) {
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
        return ErrorKind::Timeout;
    case WSAECONNRESET:
        return ErrorKind::Reset;
    case WSAECONNABORTED:
        return ErrorKind::Aborted;
    case WSAECONNREFUSED:
        return ErrorKind::Refused;
    default:
        return ErrorKind::Other;
    }
#else
    // EAGAIN is what a receive or send reports when SO_RCVTIMEO/SO_SNDTIMEO runs out.
    if (code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK)
        return ErrorKind::Timeout;
    if (code == ECONNRESET)
        return ErrorKind::Reset;
    if (code == ECONNABORTED)
        return ErrorKind::Aborted;
    if (code == ECONNREFUSED)
        return ErrorKind::Refused;
    return ErrorKind::Other;
#endif
}

void ensure_started()
{
#ifdef _WIN32
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0)
            throw NetError(ErrorKind::Other, rc, system_error_text(rc));
    });
#endif
}

Socket::~Socket()
{
    close();
}

Socket::Socket(Socket &&other) noexcept : handle_(other.handle_), timeout_ms_(other.timeout_ms_)
{
    other.handle_ = invalid_socket;
    other.timeout_ms_ = 0;
}

Socket &Socket::operator=(Socket &&other) noexcept
{
    if (this != &other) {
        close();
        handle_ = other.handle_;
        timeout_ms_ = other.timeout_ms_;
        other.handle_ = invalid_socket;
        other.timeout_ms_ = 0;
    }
    return *this;
}

namespace {

Socket open_socket(int type, int protocol)
{
    ensure_started();
    // Child processes must not inherit connections.
#if defined(_WIN32)
    // As socket() would make it (overlapped), but not inheritable.
    const native_socket handle = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#elif defined(SOCK_CLOEXEC)
    const native_socket handle = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
#else
    const native_socket handle = ::socket(AF_INET, type, protocol);
#endif
    if (handle == invalid_socket)
        throw_last_error();
    Socket sock(handle);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
        throw_last_error();
#endif
    return sock;
}

} // namespace

Socket Socket::tcp()
{
    return open_socket(SOCK_STREAM, IPPROTO_TCP);
}

Socket Socket::udp()
{
    return open_socket(SOCK_DGRAM, IPPROTO_UDP);
}

native_socket Socket::release()
{
    const native_socket handle = handle_;
    handle_ = invalid_socket;
    return handle;
}

void Socket::set_timeout_ms(int ms)
{
    if (ms < 0)
        ms = 0;
#ifdef _WIN32
    const DWORD value = static_cast<DWORD>(ms);
    const char *option = reinterpret_cast<const char *>(&value);
    const int size = sizeof value;
#else
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    const void *option = &value;
    const sock_len size = sizeof value;
#endif
    if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, option, size) != 0 ||
        ::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, option, size) != 0)
        throw_last_error();
    timeout_ms_ = ms;
}

void Socket::send_all(const char *data, std::size_t size)
{
    while (size > 0) {
        const std::size_t piece = size < MAX_IO ? size : MAX_IO;
#ifdef _WIN32
        const int sent = ::send(handle_, data, static_cast<int>(piece), SEND_FLAGS);
        if (sent == SOCKET_ERROR) {
#else
        const ssize_t sent = ::send(handle_, data, piece, SEND_FLAGS);
        if (sent < 0) {
#endif
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t Socket::send_now(const char *head, std::size_t head_size, const char *body,
                             std::size_t body_size)
{
#ifdef _WIN32
    // Winsock has no per-call non-blocking flag: the socket is non-blocking for this one send.
    // No other call on it can be caught by that: writers take turns under the caller's lock,
    // and the reader waits until data is there before it receives (DirectSocket). A socket
    // that a notifier watches cannot be switched; the caller then queues the packet.
    try {
        set_blocking(handle_, false);
    } catch (const NetError &) {
        return 0;
    }
    WSABUF parts[2];
    parts[0].buf = const_cast<char *>(head);
    parts[0].len = static_cast<ULONG>(head_size);
    parts[1].buf = const_cast<char *>(body);
    parts[1].len = static_cast<ULONG>(body_size < MAX_IO ? body_size : MAX_IO);
    DWORD sent = 0;
    const int rc = ::WSASend(handle_, parts, body_size > 0 ? 2 : 1, &sent, 0, nullptr, nullptr);
    const int code = rc == 0 ? 0 : last_error_code();
    set_blocking(handle_, true);
    if (rc == 0)
        return static_cast<std::size_t>(sent);
    if (code == WSAEWOULDBLOCK)
        return 0;
    throw_error(code);
#else
    iovec parts[2];
    const msghdr message = gathered(parts, head, head_size, body, body_size);
    for (;;) {
        const ssize_t sent = ::sendmsg(handle_, &message, SEND_FLAGS | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<std::size_t>(sent);
        const int code = last_error_code();
        if (interrupted(code))
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK)
            return 0;
        throw_error(code);
    }
#endif
}

void Socket::send_all(const char *head, std::size_t head_size, const char *body,
                      std::size_t body_size)
{
#ifdef _WIN32
    std::string joined;
    joined.reserve(head_size + body_size);
    joined.append(head, head_size).append(body, body_size);
    send_all(joined.data(), joined.size());
#else
    // One gathering write per attempt: a packet's header never leaves as a segment of its own
    // and its payload is not copied behind it first.
    while (head_size > 0) {
        iovec parts[2];
        const msghdr message = gathered(parts, head, head_size, body, body_size);
        const ssize_t sent = ::sendmsg(handle_, &message, SEND_FLAGS);
        if (sent < 0) {
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        std::size_t done = static_cast<std::size_t>(sent);
        if (done < head_size) {
            head += done;
            head_size -= done;
            continue;
        }
        done -= head_size;
        head_size = 0;
        body += done;
        body_size -= done;
    }
    send_all(body, body_size);
#endif
}

std::size_t Socket::recv_some(char *data, std::size_t size)
{
    const std::size_t piece = size < MAX_IO ? size : MAX_IO;
    for (;;) {
#ifdef _WIN32
        const int got = ::recv(handle_, data, static_cast<int>(piece), 0);
        if (got == SOCKET_ERROR) {
#else
        const ssize_t got = ::recv(handle_, data, piece, 0);
        if (got < 0) {
#endif
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        return static_cast<std::size_t>(got);
    }
}

std::size_t Socket::peek(char *data, std::size_t size, int timeout_ms)
{
    if (!wait_ready(handle_, false, timeout_ms))
        throw NetError(ErrorKind::Timeout, 0, "timed out");
    const std::size_t piece = size < MAX_IO ? size : MAX_IO;
    for (;;) {
#ifdef _WIN32
        const int got = ::recv(handle_, data, static_cast<int>(piece), MSG_PEEK);
        if (got == SOCKET_ERROR) {
#else
        const ssize_t got = ::recv(handle_, data, piece, MSG_PEEK);
        if (got < 0) {
#endif
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        return static_cast<std::size_t>(got);
    }
}

void Socket::shutdown_read() noexcept
{
    if (valid()) {
#ifdef _WIN32
        ::shutdown(handle_, SD_RECEIVE);
#else
        ::shutdown(handle_, SHUT_RD);
#endif
    }
}

void Socket::shutdown_both() noexcept
{
    if (valid()) {
#ifdef _WIN32
        ::shutdown(handle_, SD_BOTH);
#else
        ::shutdown(handle_, SHUT_RDWR);
#endif
    }
}

void Socket::close() noexcept
{
    if (valid()) {
        close_handle(handle_);
        handle_ = invalid_socket;
    }
}

void Socket::claim_port()
{
    const int on = 1;
#ifdef _WIN32
    const int option = SO_EXCLUSIVEADDRUSE;
#else
    const int option = SO_REUSEADDR;
#endif
    if (::setsockopt(handle_, SOL_SOCKET, option, reinterpret_cast<const char *>(&on), sizeof on) !=
        0)
        throw_last_error();
}

void Socket::bind(long long port, bool loopback)
{
    // bind() cannot even be given such a number.
    if (port < 0 || port > 65535)
        throw NetError(ErrorKind::Other, 0, "bind(): port must be 0-65535.");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(handle_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        throw_last_error();
}

void Socket::listen(int backlog)
{
    if (::listen(handle_, backlog) != 0)
        throw_last_error();
}

Socket Socket::accept(std::string *peer)
{
    sockaddr_in addr{};
    sock_len len = sizeof addr;
#ifdef SOCK_CLOEXEC
    const native_socket client =
        ::accept4(handle_, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
#else
    const native_socket client = ::accept(handle_, reinterpret_cast<sockaddr *>(&addr), &len);
#endif
    if (client == invalid_socket) {
        const int code = last_error_code();
#ifdef _WIN32
        if (code == WSAEWOULDBLOCK || code == WSAEINTR)
#else
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
#endif
            return Socket();
        throw_error(code);
    }
    Socket accepted(client);
#ifdef _WIN32
    // Not inherited by processes that the program starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
#endif
    // Windows (and some BSDs) pass the listening socket's non-blocking mode on.
    set_blocking(client, true);
    if (peer)
        *peer = address_text(addr) + ":" + std::to_string(ntohs(addr.sin_port));
    return accepted;
}

int Socket::local_port() const
{
    sockaddr_in addr{};
    sock_len len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::string Socket::peer_text() const
{
    sockaddr_in addr{};
    sock_len len = sizeof addr;
    if (!valid() || ::getpeername(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return "unknown";
    const std::string host = address_text(addr);
    if (host.empty())
        return "unknown";
    return host + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string Socket::local_address() const
{
    sockaddr_in addr{};
    sock_len len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return std::string();
    return address_text(addr);
}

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
    if (rc != 0 || !result) {
#ifdef _WIN32
        // Winsock's getaddrinfo returns a WSA error code, which FormatMessage knows.
        const int code = rc != 0 ? rc : WSAHOST_NOT_FOUND;
        throw NetError(ErrorKind::Other, code, system_error_text(code));
#else
        if (rc == EAI_SYSTEM)
            throw_last_error();
        throw NetError(ErrorKind::Other, rc, rc != 0 ? ::gai_strerror(rc) : "Name not resolved");
#endif
    }
    std::memcpy(&addr, result->ai_addr, sizeof addr);
    ::freeaddrinfo(result);
}

void check_port(long long port, const char *call)
{
    if (port < 0 || port > 65535)
        throw NetError(ErrorKind::Other, 0, std::string(call) + "(): port must be 0-65535.");
}

bool in_progress(int code)
{
#ifdef _WIN32
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
#else
    return code == EINPROGRESS || code == EINTR;
#endif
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
        if (!in_progress(code))
            throw_error(code);
        if (!wait_ready(sock.handle(), true, timeout_ms > 0 ? timeout_ms : -1))
            throw NetError(ErrorKind::Timeout, 0, "timed out");
        int error = 0;
        sock_len len = sizeof error;
        if (::getsockopt(sock.handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                         &len) != 0)
            throw_last_error();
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
        throw_last_error();
    const std::string local = sock.local_address();
    if (local.empty())
        throw_last_error();
    return local;
}

} // namespace net
