#pragma once

// The system's numbers for the errors that tests provoke: Winsock's and Win32's on Windows,
// errno values elsewhere.

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#endif

namespace system_errors {
#ifdef _WIN32
constexpr int ADDRESS_IN_USE = WSAEADDRINUSE;
constexpr int ACCESS_DENIED = WSAEACCES;
constexpr int CONNECTION_REFUSED = WSAECONNREFUSED;
constexpr int NOT_A_SOCKET = WSAENOTSOCK; // a call on a closed descriptor
constexpr int PATH_NOT_FOUND = ERROR_PATH_NOT_FOUND;
constexpr int TIMED_OUT = WSAETIMEDOUT;
constexpr int WOULD_BLOCK = WSAEWOULDBLOCK;
constexpr int CONNECTION_RESET = WSAECONNRESET;
constexpr int CONNECTION_ABORTED = WSAECONNABORTED;
constexpr int NETWORK_RESET = WSAENETRESET;
constexpr int SHUT_DOWN = WSAESHUTDOWN;
#else
constexpr int ADDRESS_IN_USE = EADDRINUSE;
constexpr int ACCESS_DENIED = EACCES;
constexpr int CONNECTION_REFUSED = ECONNREFUSED;
constexpr int NOT_A_SOCKET = EBADF;
constexpr int PATH_NOT_FOUND = ENOENT;
constexpr int TIMED_OUT = ETIMEDOUT;
constexpr int WOULD_BLOCK = EAGAIN;
constexpr int CONNECTION_RESET = ECONNRESET;
constexpr int CONNECTION_ABORTED = ECONNABORTED;
constexpr int NETWORK_RESET = ENETRESET;
constexpr int SHUT_DOWN = EPIPE;
#endif
} // namespace system_errors
