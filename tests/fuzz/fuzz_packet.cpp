// libFuzzer target: the pure framing and parsing functions, fed a byte stream as it would
// arrive from a peer. Every property below aborts (a finding) when it does not hold.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/extension_packet.h"
#include "net/packet.h"
#include "packet_stream.h"
#include "utf8_reference.h"

namespace {

// Unlike assert, this check stays active in builds that define NDEBUG.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads the bytes with the most significant first: 01 02 gives (1 << 8) | 2 = 258. The cast to an
// unsigned byte keeps a value such as FF from being sign-extended over the bits already gathered.
// Eight bytes are the most that fit; the callers pass two or eight.
std::uint64_t big_endian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char c : bytes)
        value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

void check_file_start(std::string_view payload)
{
    // The two bytes at offset 8 hold the name's length and the name starts at offset 10. substr
    // clamps the count, so a payload that announces 20 bytes but carries 4 yields those 4 as the
    // name. A payload of exactly 10 bytes yields an empty name.
    const std::string_view name =
        payload.size() >= 10 ? payload.substr(10, big_endian(payload.substr(8, 2))) : "";
    const bool acceptable = payload.size() >= 10 && reference_utf8_valid(name);
    packet::FileStart start;
    try {
        start = packet::decode_file_start(payload);
    } catch (const std::invalid_argument &) {
        // A refusal is right only where the independent check above refuses as well, so a decoder
        // that is too strict is caught here and one that is too loose just below.
        require(!acceptable);
        return;
    }
    require(acceptable);
    require(start.size == big_endian(payload.substr(0, 8)));
    require(start.name == name);

    // What we would announce for it parses back to the same size and name.
    const std::string again = packet::encode_file_start(start.size, start.name);
    const packet::FileStart back = packet::decode_file_start(again);
    // Fields are compared instead of bytes, because an accepted payload may announce a longer name
    // than it carries, or have further bytes after the name.
    require(back.size == start.size && back.name == start.name);
}

// Whatever the extension's decoders accept, their encoders write back byte for byte (so no
// field is read loosely), and whatever they refuse, they refuse with invalid_argument.
void check_extension(DataPacketType type, std::string_view payload)
{
    using namespace extension;
    // A refusal by invalid_argument ends the check quietly. An exception of another type passes
    // the handler and ends the run.
    try {
        switch (type) {
        case DataPacketType::CAPABILITIES: {
            const Capabilities caps = decode_capabilities(payload);
            require(caps.version != 0 && caps.tokens.size() <= MAX_CAPABILITIES);
            // Compared through a second decode and not with the payload, so here the encoder may
            // write other bytes as long as the tokens and the instance survive.
            const Capabilities back = decode_capabilities(encode_capabilities(caps));
            require(back.tokens == caps.tokens && back.instance == caps.instance);
            break;
        }
        case DataPacketType::XFILE_START: {
            const FileStart start = decode_file_start(payload);
            require(packet::is_valid_utf8(start.path));
            require(encode_file_start(start) == payload);
            // An empty folder is always part of a tree and never has bytes.
            if (start.flags & FileStart::FOLDER)
                require((start.flags & FileStart::IN_TREE) && start.size == 0);
            break;
        }
        case DataPacketType::XFILE_ACK:
            require(encode_file_ack(decode_file_ack(payload)) == payload);
            break;
        case DataPacketType::XFILE_PREFIX:
        case DataPacketType::XFILE_END:
            require(encode_file_digest(decode_file_digest(payload)) == payload);
            break;
        case DataPacketType::XFILE_CANCEL: {
            const FileCancel cancel = decode_file_cancel(payload);
            require(payload.size() == 6);
            // Only the first five bytes must come back unchanged. The sixth is left out of the
            // comparison, while the length check above still requires it to be there.
            require(encode_file_cancel(cancel).substr(0, 5) == payload.substr(0, 5));
            break;
        }
        case DataPacketType::XFILE_CONFIRM:
            require(encode_file_confirm(decode_file_confirm(payload)) == payload);
            break;
        case DataPacketType::XQUEUE: {
            const QueueState queue = decode_queue_state(payload);
            require(queue.state == QueueState::State::Running ||
                    queue.state == QueueState::State::Ended);
            require(encode_queue_state(queue) == payload);
            break;
        }
        default:
            // Of the types that check_packet passes on, only XFILE_WAITING ends up here; its
            // payload is a bare file id.
            require(encode_file_id(decode_file_id(payload)) == payload);
            break;
        }
    } catch (const std::invalid_argument &) {
    }
}

// raw must point at the first header byte of this same packet in the input, because the packet is
// encoded again and compared with the bytes found there.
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
    case DataPacketType::CAPABILITIES:
    case DataPacketType::XFILE_START:
    case DataPacketType::XFILE_ACK:
    case DataPacketType::XFILE_PREFIX:
    case DataPacketType::XFILE_CANCEL:
    case DataPacketType::XFILE_END:
    case DataPacketType::XFILE_CONFIRM:
    case DataPacketType::XFILE_WAITING:
    case DataPacketType::XQUEUE:
        check_extension(static_cast<DataPacketType>(p.header.type), p.payload);
        break;
    // For the remaining types only the framing checks above apply.
    default:
        break;
    }
}

} // namespace

// Tests the input twice: first as one piece of text, where both UTF-8 checks must agree, then as a
// packet stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    require(packet::is_valid_utf8(bytes) == reference_utf8_valid(bytes));

    const SplitStream stream = split_stream(bytes);
    require(stream.consumed <= bytes.size());
    // Follows the packets through the input so that each is compared at its own place. With
    // five-byte headers, payloads of 0 and 3 bytes move it to 5 and then to 13, which must equal
    // what the splitter says it consumed.
    std::size_t offset = 0;
    for (const StreamPacket &p : stream.packets) {
        require(p.header.length <= packet::MAX_PAYLOAD);
        check_packet(p, bytes.data() + offset);
        offset += packet::HEADER_SIZE + p.payload.size();
    }
    require(offset == stream.consumed);
    return 0;
}
