// The parts of the socket layer that make no system call.

#include "net/socket_layer.h"

#include "common/port_range.h"

namespace net {

void throw_error(int code)
{
    // The kind depends on the platform's classify_error; the raw code travels along unchanged.
    throw NetError(classify_error(code), code, system_error_text(code));
}

const char *error_kind_name(ErrorKind kind)
{
    switch (kind) {
    // SocketListener::loss_reason words Timeout itself, so from there only Closed gets this name.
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

// Takes a long long so that 65536 is refused here; narrowed to 16 bits it would become 0, a valid
// port.
void check_port(long long port, const char *call)
{
    // The system's calls cannot even be given such a number.
    if (!port_in_range(port))
        throw NetError(ErrorKind::Other, 0, std::string(call) + "(): port must be 0-65535.");
}

Socket::~Socket()
{
    close();
}

Socket::Socket(Socket &&other) noexcept : handle_(other.handle_), timeout_ms_(other.timeout_ms_)
{
    // Without this, both destructors would close the same descriptor.
    other.handle_ = invalid_socket;
    other.timeout_ms_ = 0;
}

Socket &Socket::operator=(Socket &&other) noexcept
{
    // A self-move would otherwise close the descriptor and end up invalid.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        timeout_ms_ = other.timeout_ms_;
        other.handle_ = invalid_socket;
        other.timeout_ms_ = 0;
    }
    return *this;
}

// The caller must now close the descriptor; timeout_ms_ stays as it was, unlike after a move.
native_socket Socket::release()
{
    const native_socket handle = handle_;
    handle_ = invalid_socket;
    return handle;
}

} // namespace net
