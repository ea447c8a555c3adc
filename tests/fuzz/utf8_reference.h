/*
 * Walks a text one sequence at a time and gives up at the first bad one, so an empty text counts
 * as valid.
 */
#pragma once

// A second, deliberately plain UTF-8 check to hold packet::is_valid_utf8 against: decode
// each sequence to its code point, then reject overlong forms, surrogates and values above
// U+10FFFF.

#include <cstdint>
#include <string_view>

inline bool reference_utf8_valid(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        int extra;
        std::uint32_t code;
        if (lead <= 0x7F) {
            extra = 0;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            // A continuation byte without a lead (80 to BF) or a byte from F8 up cannot start a
            // sequence.
            return false;
        }
        // The lead and all its followers must fit: E2 82 at the end leaves 2 bytes where more than
        // 2 are needed. This also keeps the loop below inside the text.
        if (text.size() - i <= static_cast<std::size_t>(extra))
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by the number of extra bytes. C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach, so it is refused as overlong.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}
