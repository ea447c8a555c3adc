// The socket layer on Winsock: descriptors, options that differ, and error texts.

#include "net/socket_native.h"

#include <mutex>
#include <string>

#include <mstcpip.h>

namespace net {

namespace native {

int wait_once(native_socket handle, bool for_write, int timeout_ms)
{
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
    return ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errors,
                    timeout_ms < 0 ? nullptr : &tv);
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

native_socket accept_into(native_socket listener, sockaddr_in &addr)
{
    int len = sizeof addr;
    return ::accept(listener, reinterpret_cast<sockaddr *>(&addr), &len);
}

void disinherit(native_socket handle)
{
    // Not inherited by processes that the program starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

void set_io_timeouts(native_socket handle, int ms)
{
    const DWORD value = static_cast<DWORD>(ms);
    const char *option = reinterpret_cast<const char *>(&value);
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, option, sizeof value) != 0 ||
        ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, option, sizeof value) != 0)
        throw_last_error();
}

void set_keepalive_times(native_socket handle, int idle_s, int interval_s)
{
    // Works on every Windows version; the headers may lack the portable option names.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                   nullptr, nullptr) == SOCKET_ERROR)
        throw_last_error();
}

void throw_lookup_error(int rc)
{
    // Winsock's getaddrinfo returns a WSA error code, which FormatMessage knows.
    const int code = rc != 0 ? rc : WSAHOST_NOT_FOUND;
    throw NetError(ErrorKind::Other, code, system_error_text(code));
}

} // namespace native

int last_error_code()
{
    return WSAGetLastError();
}

void set_blocking(native_socket handle, bool blocking)
{
    u_long mode = blocking ? 0 : 1;
    if (::ioctlsocket(handle, FIONBIO, &mode) != 0)
        native::throw_last_error();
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

void Socket::shutdown_for_close() noexcept
{
    // Only the sending direction: shutting the receiving one down with unread data in it
    // resets the connection. A send blocked in another thread is cancelled.
    ::shutdown(handle_, SD_SEND);
    ::CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr);
}

std::size_t Socket::bytes_waiting() const
{
    u_long count = 0;
    if (::ioctlsocket(handle_, FIONREAD, &count) != 0)
        return 0;
    return static_cast<std::size_t>(count);
}

void Socket::claim_port()
{
    // SO_REUSEADDR would let another program bind the same port and take our connections.
    native::set_int_option(handle_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

} // namespace net
