/*
 * Turns the extension's packet structs into payload bytes and back; the 5-byte packet header is
 * not part of it. An encoder appends its fields to a Writer in wire order, and its decoder pulls
 * them in the same order from a Reader, whose position moves with each read, so both functions of
 * a pair have to change together. A read past the end, a byte left over in a fixed layout or a
 * refused value ends in Reader::fail, which throws, so a caller gets a whole struct or none.
 * Nothing is kept between calls.
 */
#include "net/extension_packet.h"

#include <stdexcept>

#include "net/packet.h"

namespace extension {

namespace {

constexpr std::uint8_t TAG_CAPABILITY = 1;
constexpr std::uint8_t TAG_INSTANCE = 2;
// 9999-12-31T23:59:59.999Z
constexpr std::int64_t LAST_MTIME_MS = 253402300799999;

class Writer {
public:
    void u8(std::uint8_t value) { out.push_back(static_cast<char>(value)); }
    // Most significant byte first: be(0x0102, 2) shifts by 8, then by 0, and appends 01 02. Bits
    // above the requested width are dropped silently, which is why encode_file_start checks the
    // path's length before writing it in 2 bytes.
    void be(std::uint64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    void bytes(std::string_view data) { out.append(data.data(), data.size()); }
    void digest(const Digest &d) { out.append(reinterpret_cast<const char *>(d.data()), d.size()); }
    std::string out;
};

// A position moving over bytes it does not own. The pieces that take() returns point into the
// caller's payload, so decoders copy what they keep into strings.
class Reader {
public:
    Reader(std::string_view payload, const char *what) : data(payload), name(what) {}
    std::uint64_t be(std::size_t bytes)
    {
        need(bytes);
        std::uint64_t value = 0;
        // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits
        // where char is signed.
        for (std::size_t i = 0; i < bytes; ++i)
            value = (value << 8) | static_cast<unsigned char>(data[at + i]);
        at += bytes;
        return value;
    }
    std::string_view take(std::size_t bytes)
    {
        need(bytes);
        const std::string_view piece = data.substr(at, bytes);
        at += bytes;
        return piece;
    }
    Digest digest()
    {
        const std::string_view raw = take(DIGEST_BYTES);
        Digest d{};
        for (std::size_t i = 0; i < DIGEST_BYTES; ++i)
            d[i] = static_cast<std::uint8_t>(raw[i]);
        return d;
    }
    std::size_t left() const { return data.size() - at; }
    // The fixed layouts end exactly where their last field does.
    void finish() const
    {
        if (left() != 0)
            fail(std::to_string(data.size()) + " bytes is longer than its fields");
    }
    // `why` has to read on from "payload of", as in "XFILE_CONFIRM payload of verdict 2".
    [[noreturn]] void fail(const std::string &why) const
    {
        throw std::invalid_argument(std::string(name) + " payload of " + why);
    }

private:
    // Runs before each read. It compares with what is left instead of adding to `at`, so no length
    // can overflow the sum, and since `at` never passes the end, left() cannot wrap below zero.
    void need(std::size_t bytes) const
    {
        if (left() < bytes)
            fail(std::to_string(data.size()) + " bytes is too short");
    }
    std::string_view data;
    const char *name;
    std::size_t at = 0;
};

bool printable_token(std::string_view token)
{
    if (token.empty() || token.size() > MAX_TOKEN_BYTES)
        return false;
    for (const char c : token) {
        // Refuses space (0x20) and DEL (0x7F) too. Bytes from 0x80 up fail either way: as negative
        // values where char is signed, as values over 0x7E where it is not.
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}

} // namespace

bool Capabilities::has(std::string_view token) const
{
    for (const std::string &t : tokens) {
        if (t == token)
            return true;
    }
    return false;
}

CancelReason cancel_reason_from_code(std::uint8_t code)
{
    // The bound is the last enumerator, so a reason added after NoAnswer has to replace it here or
    // it would read as User. Today 8 stays NoAnswer and 9 becomes User.
    if (code > static_cast<std::uint8_t>(CancelReason::NoAnswer))
        return CancelReason::User;
    return static_cast<CancelReason>(code);
}

// The token "ids" becomes 01 00 03 69 64 73: tag, length, value. The limits on tokens are enforced
// in decode_capabilities, so those passed in have to keep them already.
std::string encode_capabilities(const Capabilities &caps)
{
    Writer w;
    w.be(caps.version, 2);
    for (const std::string &token : caps.tokens) {
        w.u8(TAG_CAPABILITY);
        w.be(token.size(), 2);
        w.bytes(token);
    }
    // An empty id gets no entry at all, because the decoder refuses an instance entry of length 0.
    if (!caps.instance.empty()) {
        w.u8(TAG_INSTANCE);
        w.be(caps.instance.size(), 2);
        w.bytes(caps.instance);
    }
    return w.out;
}

Capabilities decode_capabilities(std::string_view payload)
{
    Reader r(payload, "CAPABILITIES");
    if (payload.size() > MAX_CAPABILITIES_BYTES)
        r.fail(std::to_string(payload.size()) + " bytes is over the limit of 4096");
    Capabilities caps;
    caps.version = static_cast<std::uint16_t>(r.be(2));
    if (caps.version == 0)
        r.fail("version 0 names no version");
    // This loop stands in for finish(): an entry takes at least 3 bytes, so one or two stray bytes
    // at the end fail as too short. The value is taken before the tag is examined, which lets an
    // unknown entry be stepped over whole.
    while (r.left() > 0) {
        const auto tag = static_cast<std::uint8_t>(r.be(1));
        const std::string_view value = r.take(static_cast<std::size_t>(r.be(2)));
        if (tag == TAG_CAPABILITY) {
            if (!printable_token(value))
                r.fail("a capability that is not 1-32 printable ASCII bytes");
            // Tested before the append, so the 64th token is kept and the 65th refused. Repeated
            // tokens count each time.
            if (caps.tokens.size() == MAX_CAPABILITIES)
                r.fail("more than 64 capabilities");
            caps.tokens.emplace_back(value);
        } else if (tag == TAG_INSTANCE) {
            // When several instance entries come, the last one stays.
            if (value.size() != INSTANCE_BYTES)
                r.fail("an instance id of " + std::to_string(value.size()) + " bytes");
            caps.instance.assign(value.data(), value.size());
        }
        // Other tags belong to later versions.
    }
    return caps;
}

std::string encode_file_start(const FileStart &start)
{
    if (start.path.size() > packet::MAX_NAME_BYTES)
        throw std::length_error("File path of " + std::to_string(start.path.size()) +
                                " bytes is longer than 65535 bytes");
    Writer w;
    w.be(start.id, 4);
    w.be(start.size, 8);
    // A time before 1970 travels as its two's complement bits: -1 is sent as eight FF bytes, and
    // the decoder's cast turns them back into -1.
    w.be(static_cast<std::uint64_t>(start.mtime_ms), 8);
    w.u8(start.flags);
    w.be(start.path.size(), 2);
    w.bytes(start.path);
    // The flag alone decides, not the value of `tree`: the decoder expects these 4 bytes exactly
    // when IN_TREE is set.
    if (start.flags & FileStart::IN_TREE)
        w.be(start.tree, 4);
    return w.out;
}

FileStart decode_file_start(std::string_view payload)
{
    Reader r(payload, "XFILE_START");
    FileStart start;
    start.id = static_cast<std::uint32_t>(r.be(4));
    start.size = r.be(8);
    start.mtime_ms = static_cast<std::int64_t>(r.be(8));
    start.flags = static_cast<std::uint8_t>(r.be(1));
    const std::string_view path = r.take(static_cast<std::size_t>(r.be(2)));
    if (start.flags & FileStart::IN_TREE)
        start.tree = static_cast<std::uint32_t>(r.be(4));
    r.finish();
    if (!packet::is_valid_utf8(path))
        r.fail("a path that is not valid UTF-8");
    // With size 0, flags 0x06 pass and 0x04 alone does not. These rules are applied on decoding
    // only.
    if ((start.flags & FileStart::FOLDER) && !(start.flags & FileStart::IN_TREE))
        r.fail("a folder outside a tree");
    if ((start.flags & FileStart::FOLDER) && start.size != 0)
        r.fail("a folder with a size");
    start.path.assign(path.data(), path.size());
    return start;
}

std::string encode_file_ack(const FileAck &ack)
{
    Writer w;
    w.be(ack.id, 4);
    w.be(ack.offset, 8);
    return w.out;
}

FileAck decode_file_ack(std::string_view payload)
{
    Reader r(payload, "XFILE_ACK");
    FileAck ack;
    ack.id = static_cast<std::uint32_t>(r.be(4));
    ack.offset = r.be(8);
    r.finish();
    return ack;
}

std::string encode_file_digest(const FileDigest &digest)
{
    Writer w;
    w.be(digest.id, 4);
    w.digest(digest.digest);
    return w.out;
}

FileDigest decode_file_digest(std::string_view payload)
{
    // One name for both packets that share this layout, since the payload does not tell which of
    // them it came in.
    Reader r(payload, "XFILE digest");
    FileDigest digest;
    digest.id = static_cast<std::uint32_t>(r.be(4));
    digest.digest = r.digest();
    r.finish();
    return digest;
}

std::string encode_file_cancel(const FileCancel &cancel)
{
    Writer w;
    w.be(cancel.id, 4);
    w.u8(static_cast<std::uint8_t>(cancel.side));
    w.u8(static_cast<std::uint8_t>(cancel.reason));
    return w.out;
}

FileCancel decode_file_cancel(std::string_view payload)
{
    Reader r(payload, "XFILE_CANCEL");
    FileCancel cancel;
    cancel.id = static_cast<std::uint32_t>(r.be(4));
    const auto side = static_cast<std::uint8_t>(r.be(1));
    // Checked before the cast, so that Side holds one of its two enumerators. The reason below is
    // treated more leniently: an unknown code is mapped, not refused.
    if (side > 1)
        r.fail("side " + std::to_string(side) + ", which is neither sender nor receiver");
    cancel.side = static_cast<Side>(side);
    cancel.reason = cancel_reason_from_code(static_cast<std::uint8_t>(r.be(1)));
    r.finish();
    return cancel;
}

std::string encode_file_confirm(const FileConfirm &confirm)
{
    Writer w;
    w.be(confirm.id, 4);
    w.u8(confirm.differs ? 1 : 0);
    w.digest(confirm.digest);
    return w.out;
}

FileConfirm decode_file_confirm(std::string_view payload)
{
    Reader r(payload, "XFILE_CONFIRM");
    FileConfirm confirm;
    confirm.id = static_cast<std::uint32_t>(r.be(4));
    const auto verdict = static_cast<std::uint8_t>(r.be(1));
    // A byte other than 0 or 1 is refused rather than taken as "differs".
    if (verdict > 1)
        r.fail("verdict " + std::to_string(verdict));
    confirm.differs = verdict == 1;
    confirm.digest = r.digest();
    r.finish();
    return confirm;
}

std::string encode_file_id(std::uint32_t id)
{
    Writer w;
    w.be(id, 4);
    return w.out;
}

std::uint32_t decode_file_id(std::string_view payload)
{
    Reader r(payload, "XFILE_WAITING");
    const auto id = static_cast<std::uint32_t>(r.be(4));
    r.finish();
    return id;
}

std::string encode_queue_state(const QueueState &queue)
{
    Writer w;
    w.be(queue.id, 4);
    w.u8(static_cast<std::uint8_t>(queue.state));
    w.be(queue.files, 4);
    w.be(queue.bytes, 8);
    return w.out;
}

QueueState decode_queue_state(std::string_view payload)
{
    Reader r(payload, "XQUEUE");
    QueueState queue;
    queue.id = static_cast<std::uint32_t>(r.be(4));
    const auto state = static_cast<std::uint8_t>(r.be(1));
    if (state > 1)
        r.fail("state " + std::to_string(state) + ", which is neither running nor ended");
    queue.state = static_cast<QueueState::State>(state);
    queue.files = static_cast<std::uint32_t>(r.be(4));
    queue.bytes = r.be(8);
    r.finish();
    return queue;
}

// Both ends are included. decode_file_start lets every 64-bit time through, so a time has to be
// tested here before it is relied on.
bool plausible_mtime(std::int64_t mtime_ms)
{
    return mtime_ms >= 0 && mtime_ms <= LAST_MTIME_MS;
}

std::string digest_hex(const Digest &digest, std::size_t digits)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : digest) {
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
    // The full text has 64 digits. With 8, the first 4 bytes remain; 0, or 64 and more, leaves it
    // whole.
    if (digits != 0 && digits < out.size())
        out.resize(digits);
    return out;
}

} // namespace extension
