#pragma once

#include <cstdint>
#include <type_traits>

#include <QString>

// Byte count as text: "0.00 B", "1.50 KB", ... up to "PB", with two decimals as C's printf
// rounds them. The whole unsigned 64-bit range is valid (a hostile peer may announce any
// size); a negative count gives "0 B".
QString format_unsigned_file_size(std::uint64_t size);

template <typename Integer> QString format_file_size(Integer size)
{
    static_assert(std::is_integral_v<Integer>, "a byte count");
    if constexpr (std::is_signed_v<Integer>) {
        if (size < 0)
            return QStringLiteral("0 B");
    }
    return format_unsigned_file_size(static_cast<std::uint64_t>(size));
}
