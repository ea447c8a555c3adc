#pragma once

// The payloads of the extension's packets (their layout is in net/packet.h): pure encoders
// and decoders. Every decoder throws std::invalid_argument with a readable message for a
// payload that is not exactly as specified.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace extension {

// The version this program speaks. A peer that says a higher one speaks this one with us.
constexpr std::uint16_t VERSION = 1;
constexpr std::size_t MAX_CAPABILITIES_BYTES = 4096;
constexpr std::size_t MAX_CAPABILITIES = 64;
constexpr std::size_t MAX_TOKEN_BYTES = 32;
constexpr std::size_t INSTANCE_BYTES = 16;
constexpr std::size_t DIGEST_BYTES = 32; // SHA-256

// What this program can do, as capability tokens.
constexpr std::string_view CAP_IDS = "ids";         // transfer ids (the XFILE_* packets)
constexpr std::string_view CAP_CONFIRM = "confirm"; // every file confirmed by its SHA-256
constexpr std::string_view CAP_RESUME = "resume";   // partial files kept and resumed
constexpr std::string_view CAP_TREE = "tree";       // a folder's files arrive as a tree
constexpr std::string_view CAP_QUEUE = "queue"; // a queue's start and end are announced (XQUEUE)
// TLS 1.3 right after the capabilities when both sides list it (connection/hello_exchange.h)
constexpr std::string_view CAP_TLS = "tls";

using Digest = std::array<std::uint8_t, DIGEST_BYTES>;

struct Capabilities {
    std::uint16_t version = VERSION;
    std::vector<std::string> tokens;
    std::string instance; // INSTANCE_BYTES bytes, or empty when not sent
    bool has(std::string_view token) const;
};

// Why a file was stopped; the receiver of the packet shows its own text for it.
enum class CancelReason : std::uint8_t {
    User = 0,           // the user cancelled (or declined)
    FolderMissing = 1,  // the receiver's download folder is missing
    NoSpace = 2,        // not enough space on the receiver's disk
    WriteFailed = 3,    // the receiver could not write the file
    CannotCreate = 4,   // the receiver could not create the file
    PrefixMismatch = 5, // the receiver's part is not this file's beginning: start from 0
    ReadFailed = 6,     // the sender could not read its file to the end
    BadResume = 7,      // a resume offset beyond the file's size
    NoAnswer = 8,       // the receiver's user did not answer in time
};
// The reason's code as sent; an unknown code reads as User.
CancelReason cancel_reason_from_code(std::uint8_t code);

enum class Side : std::uint8_t { Sender = 0, Receiver = 1 };

struct FileStart {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::uint8_t flags = 0;
    std::string path;       // UTF-8, '/'-separated
    std::uint32_t tree = 0; // with IN_TREE: the sent folder this file belongs to
    static constexpr std::uint8_t NO_RESUME = 0x01;
    // The path is relative to a folder the user sent, beginning with that folder's own name,
    // and the folder's tree id follows it on the wire.
    static constexpr std::uint8_t IN_TREE = 0x02;
    // An empty folder of that tree rather than a file: size 0, no chunks (IN_TREE only).
    static constexpr std::uint8_t FOLDER = 0x04;
};
struct FileAck {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
};
struct FileDigest { // XFILE_PREFIX and XFILE_END
    std::uint32_t id = 0;
    Digest digest{};
};
struct FileCancel {
    std::uint32_t id = 0;
    Side side = Side::Sender;
    CancelReason reason = CancelReason::User;
};
struct FileConfirm {
    std::uint32_t id = 0;
    bool differs = false;
    Digest digest{};
};

// XQUEUE: the sender's run of more than one file. Running: it holds `files` files of `bytes`
// bytes so far (sent when the run becomes a queue, and again whenever it grows). Ended: it has
// ended, with those totals.
struct QueueState {
    enum class State : std::uint8_t { Running = 0, Ended = 1 };
    std::uint32_t id = 0;
    State state = State::Running;
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
};

std::string encode_capabilities(const Capabilities &caps);
// Also refuses version 0, more than MAX_CAPABILITIES tokens, a token that is empty, too long
// or not printable ASCII, and an instance id of the wrong length.
Capabilities decode_capabilities(std::string_view payload);

// Throws std::length_error for a path over 65,535 bytes.
std::string encode_file_start(const FileStart &start);
// Also refuses a path that is not valid UTF-8 or is cut short by the payload, and a FOLDER
// entry that is not IN_TREE or has a size.
FileStart decode_file_start(std::string_view payload);

std::string encode_file_ack(const FileAck &ack);
FileAck decode_file_ack(std::string_view payload);

// XFILE_PREFIX and XFILE_END share one layout.
std::string encode_file_digest(const FileDigest &digest);
FileDigest decode_file_digest(std::string_view payload);

std::string encode_file_cancel(const FileCancel &cancel);
FileCancel decode_file_cancel(std::string_view payload);

std::string encode_file_confirm(const FileConfirm &confirm);
FileConfirm decode_file_confirm(std::string_view payload);

// XFILE_WAITING: the id alone.
std::string encode_file_id(std::uint32_t id);
std::uint32_t decode_file_id(std::string_view payload);

std::string encode_queue_state(const QueueState &queue);
// Also refuses a state that is neither running nor ended.
QueueState decode_queue_state(std::string_view payload);

// A modification time that a file system can hold: from 1970 to the end of year 9999.
// Anything else is announced by a broken or hostile peer and is not used for a resume.
bool plausible_mtime(std::int64_t mtime_ms);

// Lower-case hex of a digest; `digits` of them (all when 0).
std::string digest_hex(const Digest &digest, std::size_t digits = 0);

} // namespace extension
