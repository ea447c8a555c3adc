/*
 * Builds and reads the 5-byte packet header and the FILE_START payload, and validates UTF-8 for
 * this decoder and the extension's. Numbers are written and read byte by byte, most significant
 * first, so the result does not depend on the machine's byte order. The functions share no state;
 * oversized input to an encoder throws std::length_error, and a malformed FILE_START throws
 * std::invalid_argument.
 */
#include "net/packet.h"

#include <cstring>
#include <string>

namespace packet {

namespace {

// Writes exactly 4 bytes, for which the caller must have made room.
void put_u32(char *out, std::uint32_t value)
{
    out[0] = static_cast<char>((value >> 24) & 0xFF);
    out[1] = static_cast<char>((value >> 16) & 0xFF);
    out[2] = static_cast<char>((value >> 8) & 0xFF);
    out[3] = static_cast<char>(value & 0xFF);
}

std::uint64_t get_be(const char *bytes, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

} // namespace

bool is_known_type(std::uint8_t type)
{
    // The cast is valid for unassigned codes as well, because the enum has a fixed underlying
    // type; they reach the default.
    switch (static_cast<DataPacketType>(type)) {
    case DataPacketType::CHAT:
    case DataPacketType::NICKNAME:
    case DataPacketType::FILE_START:
    case DataPacketType::FILE_CHUNK:
    case DataPacketType::FILE_END:
    case DataPacketType::FILE_CANCEL:
    case DataPacketType::FILE_ACK:
        return true;
    default:
        return false;
    }
}

bool is_extension_type(std::uint8_t type)
{
    // A range test, which holds only while the extension's codes stay contiguous from HELLO to
    // XQUEUE.
    return type >= static_cast<std::uint8_t>(DataPacketType::HELLO) &&
           type <= static_cast<std::uint8_t>(DataPacketType::XQUEUE);
}

std::string encode_header(DataPacketType type, std::uint32_t length)
{
    std::string header(HEADER_SIZE, '\0');
    header[0] = static_cast<char>(type);
    put_u32(&header[1], length);
    return header;
}

std::string encode_packet(DataPacketType type, std::string_view payload)
{
    // This guards the length field alone; the smaller MAX_PAYLOAD is not applied here.
    if (payload.size() > 0xFFFFFFFFull)
        throw std::length_error("Packet payload of " + std::to_string(payload.size()) +
                                " bytes does not fit the 32-bit length field");
    // One allocation: the header, then the payload copied once behind it.
    std::string packet(HEADER_SIZE + payload.size(), '\0');
    // CHAT with "hi" becomes 01 00 00 00 02 68 69.
    packet[0] = static_cast<char>(type);
    put_u32(&packet[1], static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(&packet[HEADER_SIZE], payload.data(), payload.size());
    return packet;
}

// Judges nothing: an unassigned type or a length over MAX_PAYLOAD is returned as it stands.
Header decode_header(const char *bytes)
{
    Header header;
    header.type = static_cast<std::uint8_t>(bytes[0]);
    header.length = static_cast<std::uint32_t>(get_be(bytes + 1, 4));
    return header;
}

std::string encode_file_start(std::uint64_t size, std::string_view utf8_name)
{
    if (utf8_name.size() > MAX_NAME_BYTES)
        throw std::length_error("File name of " + std::to_string(utf8_name.size()) +
                                " bytes is longer than 65535 bytes");
    std::string payload(10, '\0');
    // The shift runs from 56 down to 0, so the highest byte of the size comes first.
    for (int i = 0; i < 8; ++i)
        payload[static_cast<std::size_t>(i)] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
    payload[8] = static_cast<char>((utf8_name.size() >> 8) & 0xFF);
    payload[9] = static_cast<char>(utf8_name.size() & 0xFF);
    payload.append(utf8_name.data(), utf8_name.size());
    return payload;
}

FileStart decode_file_start(std::string_view payload)
{
    // Besides the fixed fields, this protects the substr below, which throws when its start lies
    // beyond the end. At exactly 10 bytes the name is empty.
    if (payload.size() < 10)
        throw std::invalid_argument("FILE_START payload of " + std::to_string(payload.size()) +
                                    " bytes is shorter than 10 bytes");
    FileStart start;
    start.size = get_be(payload.data(), 8);
    const std::size_t name_length = static_cast<std::size_t>(get_be(payload.data() + 8, 2));
    // A name cut short by the payload is what the payload holds; bytes after it are ignored.
    const std::string_view name = payload.substr(10, name_length);
    // A name cut in the middle of a character fails here, while one cut between characters passes.
    if (!is_valid_utf8(name))
        throw std::invalid_argument("FILE_START file name is not valid UTF-8");
    start.name.assign(name.data(), name.size());
    return start;
}

bool is_valid_utf8(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // The number of bytes that follow the lead byte.
        std::size_t count;
        unsigned char low = 0x80;
        unsigned char high = 0xBF; // the allowed range of the second byte
        // 80 to BF cannot begin a character, and C0 and C1 could begin only overlong forms, so
        // they all fall through to the refusal.
        if (lead >= 0xC2 && lead <= 0xDF) {
            count = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            count = 2;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            count = 3;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // `end - p` includes the lead byte. E2 82 at the end leaves 2 with a count of 2, so it is
        // refused before p[2] would be read.
        if (static_cast<std::size_t>(end - p) <= count)
            return false;
        // ED A0 80 would be a surrogate: its A0 is above the 9F allowed after ED.
        if (p[1] < low || p[1] > high)
            return false;
        // Only the second byte has a narrowed range; later ones need just the 10xxxxxx pattern.
        for (std::size_t i = 2; i <= count; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
        }
        p += count + 1;
    }
    return true;
}

} // namespace packet
