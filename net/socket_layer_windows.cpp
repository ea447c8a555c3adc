// The socket layer on Winsock: descriptors, options, listening and error texts.

#include "net/socket_layer.h"

#include <mutex>
#include <string>

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace net {

namespace {

[[noreturn]] void throw_last_error()
{
    throw_error(last_error_code());
}

// Waits until the socket is readable (or writable). Returns true when ready, false on
// time-out; throws on failure. timeout_ms < 0 waits without limit. Interrupted waits are
// repeated with the full time-out, which only lengthens a wait that was going to be long anyway.
bool wait_ready(native_socket handle, bool for_write, int timeout_ms)
{
    for (;;) {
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
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        const int code = last_error_code();
        if (code != WSAEINTR)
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

void set_int_option(native_socket handle, int level, int name, int value)
{
    if (::setsockopt(handle, level, name, reinterpret_cast<const char *>(&value), sizeof value) !=
        0)
        throw_last_error();
}

Socket open_socket(int type, int protocol)
{
    ensure_started();
    // Child processes must not inherit connections. As socket() would make it (overlapped),
    // but not inheritable.
    const native_socket handle = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == invalid_socket)
        throw_last_error();
    return Socket(handle);
}

} // namespace

int last_error_code()
{
    return WSAGetLastError();
}

void set_blocking(native_socket handle, bool blocking)
{
    u_long mode = blocking ? 0 : 1;
    if (::ioctlsocket(handle, FIONBIO, &mode) != 0)
        throw_last_error();
}

bool wait_readable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, false, timeout_ms);
}

bool wait_writable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, true, timeout_ms);
}

std::wstring system_message(int code)
{
    wchar_t *wide = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
    std::wstring message;
    if (length > 0 && wide)
        message.assign(wide, length);
    if (wide)
        ::LocalFree(wide);
    return message;
}

std::string system_error_text(int code)
{
    const std::wstring wide = system_message(code);
    std::string text;
    if (!wide.empty()) {
        const int length = static_cast<int>(wide.size());
        const int bytes =
            ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<std::size_t>(bytes));
            ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &text[0], bytes, nullptr,
                                  nullptr);
        }
    }
    // The system's texts end in ".\r\n"; a message is embedded in other sentences.
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "Unknown error";
    return "[WinError " + std::to_string(code) + "] " + text;
}

ErrorKind classify_error(int code)
{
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
}

int timed_out_code()
{
    return WSAETIMEDOUT;
}

int bad_descriptor_code()
{
    return WSAENOTSOCK;
}

void ensure_started()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0)
            throw NetError(ErrorKind::Other, rc, system_error_text(rc));
    });
}

Socket Socket::tcp()
{
    return open_socket(SOCK_STREAM, IPPROTO_TCP);
}

Socket Socket::udp()
{
    return open_socket(SOCK_DGRAM, IPPROTO_UDP);
}

void Socket::shutdown_read() noexcept
{
    if (valid())
        ::shutdown(handle_, SD_RECEIVE);
}

void Socket::shutdown_write() noexcept
{
    if (valid())
        ::shutdown(handle_, SD_SEND);
}

void Socket::shutdown_both() noexcept
{
    if (valid())
        ::shutdown(handle_, SD_BOTH);
}

void Socket::shutdown_for_close() noexcept
{
    // Only the sending direction: shutting the receiving one down with unread data in it
    // resets the connection. A send blocked in another thread is cancelled.
    ::shutdown(handle_, SD_SEND);
    ::CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr);
}

void Socket::drain_before_close() noexcept
{
    try {
        set_blocking(handle_, false);
        char scratch[4096];
        for (int i = 0; i < 256 && recv_some(scratch, sizeof scratch) > 0; ++i) {
        }
    } catch (const NetError &) {
        // Nothing (more) to read.
    }
}

void Socket::close() noexcept
{
    if (valid()) {
        ::closesocket(handle_);
        handle_ = invalid_socket;
    }
}

void Socket::reset_on_close()
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (::setsockopt(handle_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option),
                     sizeof option) != 0)
        throw_last_error();
}

std::size_t Socket::bytes_waiting() const
{
    u_long count = 0;
    if (::ioctlsocket(handle_, FIONREAD, &count) != 0)
        return 0;
    return static_cast<std::size_t>(count);
}

void Socket::set_timeout_ms(int ms)
{
    if (ms < 0)
        ms = 0;
    const DWORD value = static_cast<DWORD>(ms);
    const char *option = reinterpret_cast<const char *>(&value);
    if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, option, sizeof value) != 0 ||
        ::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, option, sizeof value) != 0)
        throw_last_error();
    timeout_ms_ = ms;
}

void Socket::set_no_delay()
{
    set_int_option(handle_, IPPROTO_TCP, TCP_NODELAY, 1);
}

void Socket::set_buffer_sizes(int bytes)
{
    set_int_option(handle_, SOL_SOCKET, SO_SNDBUF, bytes);
    set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, bytes);
}

void Socket::set_keepalive(int idle_s, int interval_s, int count)
{
    set_int_option(handle_, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    set_int_option(handle_, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
#endif
#ifdef TCP_KEEPINTVL
    set_int_option(handle_, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
#endif
#ifdef TCP_KEEPCNT
    set_int_option(handle_, IPPROTO_TCP, TCP_KEEPCNT, count);
#endif
#ifdef TCP_USER_TIMEOUT
    set_int_option(handle_, IPPROTO_TCP, TCP_USER_TIMEOUT, (idle_s + interval_s * count) * 1000);
#endif
    (void)count;
    // Works on every Windows version; the headers may lack the option names above.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(handle_, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) == SOCKET_ERROR)
        throw_last_error();
}

void Socket::claim_port()
{
    // SO_REUSEADDR would let another program bind the same port and take our connections.
    set_int_option(handle_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

void Socket::share_port()
{
    set_int_option(handle_, SOL_SOCKET, SO_REUSEADDR, 1);
}

void Socket::bind(long long port, bool loopback)
{
    check_port(port, "bind");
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
    int len = sizeof addr;
    const native_socket client = ::accept(handle_, reinterpret_cast<sockaddr *>(&addr), &len);
    if (client == invalid_socket) {
        const int code = last_error_code();
        if (code == WSAEWOULDBLOCK || code == WSAEINTR)
            return Socket();
        throw_error(code);
    }
    Socket accepted(client);
    // Not inherited by processes that the program starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
    // Windows passes the listening socket's non-blocking mode on.
    set_blocking(client, true);
    if (peer)
        *peer = address_text(addr) + ":" + std::to_string(ntohs(addr.sin_port));
    return accepted;
}

int Socket::local_port() const
{
    sockaddr_in addr{};
    int len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::string Socket::peer_text() const
{
    sockaddr_in addr{};
    int len = sizeof addr;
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
    int len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return std::string();
    return address_text(addr);
}

} // namespace net
