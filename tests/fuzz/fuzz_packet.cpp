// libFuzzer target: the pure framing and parsing functions, fed a byte stream as it would
// arrive from a peer. Every property below aborts (a finding) when it does not hold.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/packet.h"
#include "packet_stream.h"
#include "utf8_reference.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint64_t big_endian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char c : bytes)
        value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

void check_file_start(std::string_view payload)
{
    const std::string_view name =
        payload.size() >= 10 ? payload.substr(10, big_endian(payload.substr(8, 2))) : "";
    const bool acceptable = payload.size() >= 10 && reference_utf8_valid(name);
    packet::FileStart start;
    try {
        start = packet::decode_file_start(payload);
    } catch (const std::invalid_argument &) {
        require(!acceptable);
        return;
    }
    require(acceptable);
    require(start.size == big_endian(payload.substr(0, 8)));
    require(start.name == name);

    // What we would announce for it parses back to the same size and name.
    const std::string again = packet::encode_file_start(start.size, start.name);
    const packet::FileStart back = packet::decode_file_start(again);
    require(back.size == start.size && back.name == start.name);
}

void check_packet(const StreamPacket &p, const char *raw)
{
    const std::string header =
        packet::encode_header(static_cast<DataPacketType>(p.header.type), p.header.length);
    require(std::memcmp(header.data(), raw, packet::HEADER_SIZE) == 0);
    const std::string whole =
        packet::encode_packet(static_cast<DataPacketType>(p.header.type), p.payload);
    require(std::string_view(whole) ==
            std::string_view(raw, packet::HEADER_SIZE + p.payload.size()));

    switch (static_cast<DataPacketType>(p.header.type)) {
    case DataPacketType::FILE_START:
        check_file_start(p.payload);
        break;
    case DataPacketType::CHAT:
    case DataPacketType::NICKNAME:
        require(packet::is_valid_utf8(p.payload) == reference_utf8_valid(p.payload));
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    require(packet::is_valid_utf8(bytes) == reference_utf8_valid(bytes));

    const SplitStream stream = split_stream(bytes);
    require(stream.consumed <= bytes.size());
    std::size_t offset = 0;
    for (const StreamPacket &p : stream.packets) {
        require(p.header.length <= packet::MAX_PAYLOAD);
        check_packet(p, bytes.data() + offset);
        offset += packet::HEADER_SIZE + p.payload.size();
    }
    require(offset == stream.consumed);
    return 0;
}
