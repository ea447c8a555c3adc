#pragma once

// Qt-free, so that the socket layer can use it too.

// The numbers a TCP port can have.
constexpr bool port_in_range(long long port)
{
    return port >= 0 && port <= 65535;
}
