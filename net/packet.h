#pragma once

// Wire format, written out once.
//
// Every packet is a 5-byte header followed by its payload:
//   offset 0, 1 byte : type, a DataPacketType code
//   offset 1, 4 bytes: payload length, unsigned, big-endian
//   offset 5         : payload
//
// Payloads:
//   CHAT (1), NICKNAME (3): UTF-8 text, no terminator
//   FILE_START (5): u64 file size (big-endian), u16 name length (big-endian), name (UTF-8).
//       A name shorter than its length field is what the payload holds; extra bytes are
//       ignored; fewer than 10 bytes or invalid UTF-8 is an error.
//   FILE_CHUNK (6): raw file bytes, in order
//   FILE_END (7), FILE_CANCEL (8), FILE_ACK (9): empty (an announced payload is discarded)
// Codes 0, 2, 4 and 10-255 are not assigned (10-19 only on a connection that speaks the
// extension below): their payload is read and discarded.
//
// The conversation for one file (the sender's worker, the receiver's window):
//   sender   FILE_START                 then waits up to 90 s for the FILE_ACK
//   receiver FILE_ACK                   once the file exists; the file is now in flight
//   sender   FILE_CHUNK ... (256 KiB)   then, 0.2 s after the last one,
//   sender   FILE_END                   or FILE_CANCEL when the sender stops early
// A newer FILE_START takes the receiver's slot over; chunks and ends with no file being
// received change nothing. Both sides may send a file at the same time.
//
// FILE_CANCEL names no direction; this program tells the cases apart:
//   - a file is being received: its sender cancelled it;
//   - else, when the peer's file acknowledged on this connection was dropped here and has
//     not ended since (no FILE_END or FILE_CANCEL): this is that file's end;
//   - else the peer, as receiver, dropped the file we are streaming: the newest worker that
//     has its FILE_ACK stops, and still closes the stream with one FILE_CANCEL.
// The receiver tells its sender to stop (its own cancel, a failed write) with FILE_CANCEL,
// but not while a send of its own is announced: the peer would take that for the end of
// that file, so the rest of the dropped file is only ignored. A FILE_ACK goes to the newest
// worker still waiting for one (else to the one started last).
//
// The extension, spoken only between two Quillmoor peers (net/extension_packet.h):
//   The connecting side's first packet is HELLO (10), always with an empty payload, so that a
//   peer that does not know it skips it and stays in step. It then waits up to 3 s for the
//   other side's first packet: HELLO means both speak the extension from here on; a NICKNAME,
//   or nothing, means the other side does not, and the conversation above goes on unchanged.
//   The accepting side answers a first packet of HELLO with HELLO, and anything else not at
//   all. After the two HELLOs each side sends CAPABILITIES (11) before anything else, and
//   reads the other's: the version and what each side can do. Only then do NICKNAMEs follow.
//   All numbers big-endian; a payload that is not exactly as below ends the connection.
//   CAPABILITIES (11): u16 version, then entries of u8 tag, u16 length, value:
//       tag 1 a capability (1-32 printable ASCII bytes), tag 2 the instance id (16 bytes);
//       entries of other tags are skipped. At most 4,096 bytes and 64 capabilities.
//   XFILE_START (12):   u32 id, u64 size, i64 modification time (ms since 1970, UTC),
//                       u8 flags, u16 path length, path (UTF-8, the parts of a relative
//                       path separated by '/'), then with flag bit 1 only: u32 tree id.
//                       Flags: bit 0 no resume; bit 1 in a tree: the path is relative to a
//                       folder the user sent and begins with that folder's name, and the
//                       tree id (the sender's, one per folder sent) says which sending of
//                       it; bit 2 an empty folder of that tree (bit 1 set, size 0, no
//                       chunks; its XFILE_END carries the digest of no bytes). Bits 1 and 2
//                       go only to a peer that says "tree" in its CAPABILITIES; without
//                       bit 1 the path is the file's name alone.
//   XFILE_ACK (13):     u32 id, u64 offset (the bytes the receiver holds already; 0: all)
//   XFILE_PREFIX (14):  u32 id, SHA-256 (32 bytes) of the file's first `offset` bytes
//   XFILE_CANCEL (15):  u32 id, u8 side (0: the file's sender stops it, 1: its receiver),
//                       u8 reason (a CancelReason)
//   XFILE_END (16):     u32 id, SHA-256 of the whole file as the sender read it
//   XFILE_CONFIRM (17): u32 id, u8 verdict (0: the copy is the same, 1: it differs),
//                       SHA-256 of the file as the receiver wrote it
//   XFILE_WAITING (18): u32 id: the receiver's user has not answered yet (the sender's wait
//                       for the acknowledgement starts again)
//   XQUEUE (19):        u32 queue id (the sender's, one per queue), u8 state (0: running,
//                       1: ended), u32 files, u64 bytes (the queue's totals so far). Sent only
//                       to a peer that says "queue" in its CAPABILITIES, for a run of more
//                       than one file: "running" when it becomes a queue and again whenever
//                       files join it, "ended" after the XFILE_END (or XFILE_CANCEL) of its
//                       last file. A file being received when "running" first comes belongs
//                       to the queue, as does every XFILE_START until "ended".
//   The id is the sender's transfer id; the sender names its file with it in XFILE_START and
//   XFILE_END, the receiver in XFILE_ACK, XFILE_CONFIRM and XFILE_WAITING, either in
//   XFILE_CANCEL. FILE_CHUNK (6) carries the bytes as above, one file at a time per direction.
//   Extension packets replace FILE_START, FILE_END, FILE_CANCEL and FILE_ACK; CHAT, NICKNAME
//   and FILE_CHUNK stay as they are.
//   One file, with a resume: XFILE_START; XFILE_ACK with the offset held; the sender checks
//   nothing yet and sends XFILE_PREFIX, then the chunks from the offset; the receiver appends
//   them only when the prefix's digest matches its own (else XFILE_CANCEL, reason
//   PrefixMismatch, and the sender starts again from 0 with the no-resume flag); XFILE_END;
//   XFILE_CONFIRM once the receiver has closed the file.
//   Encryption: when both CAPABILITIES list "tls", TLS 1.3 records follow them at once, with
//   the accepting side as the server, the connecting side as the client, and a certificate
//   on each side. Every packet from the first NICKNAME on travels inside TLS, framed as above.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#ifdef _WIN32
// <windows.h> defines FILE_END (a SetFilePointer origin) as a macro, which would turn the
// packet type below into a number wherever both are seen. Including it here first, and
// dropping the macro, makes the order of includes irrelevant; the program never seeks with it.
#include <winsock2.h>
#include <windows.h>
#undef FILE_END
#endif

enum class DataPacketType : std::uint8_t {
    CHAT = 1,
    NICKNAME = 3,
    FILE_START = 5,
    FILE_CHUNK = 6,
    FILE_END = 7,
    FILE_CANCEL = 8,
    FILE_ACK = 9,
    // The extension (above); not assigned for a peer that does not speak it.
    HELLO = 10,
    CAPABILITIES = 11,
    XFILE_START = 12,
    XFILE_ACK = 13,
    XFILE_PREFIX = 14,
    XFILE_CANCEL = 15,
    XFILE_END = 16,
    XFILE_CONFIRM = 17,
    XFILE_WAITING = 18,
    XQUEUE = 19,
};

namespace packet {

constexpr std::size_t HEADER_SIZE = 5;
constexpr std::size_t CHUNK_SIZE = 262144; // file chunks and the largest single read
// Larger packets end the connection. The program's own packets never carry more: a chunk is
// 262,144 bytes, the longest chat line (32,767 characters) under 100 KB, a FILE_START name
// at most 65,535 bytes.
constexpr std::uint32_t MAX_PAYLOAD = 262144;
constexpr std::size_t MAX_NAME_BYTES = 65535;

struct Header {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};

// True for the codes that every peer knows (CHAT to FILE_ACK); the extension's are not.
bool is_known_type(std::uint8_t type);
// True for the codes of the extension (HELLO to XQUEUE).
bool is_extension_type(std::uint8_t type);

// The 5 header bytes for a payload of `length` bytes.
std::string encode_header(DataPacketType type, std::uint32_t length);
// Header followed by payload, one contiguous buffer.
std::string encode_packet(DataPacketType type, std::string_view payload);
// Splits 5 header bytes (exactly HEADER_SIZE of them).
Header decode_header(const char *bytes);

struct FileStart {
    std::uint64_t size = 0;
    std::string name; // UTF-8
};

// The FILE_START payload. Throws std::length_error for a name over 65,535 bytes.
std::string encode_file_start(std::uint64_t size, std::string_view utf8_name);
// Parses a FILE_START payload. Throws std::invalid_argument with a readable message for a
// payload shorter than 10 bytes or a name that is not valid UTF-8.
FileStart decode_file_start(std::string_view payload);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

} // namespace packet
