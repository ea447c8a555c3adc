#pragma once

// The first exchange between two Quillmoor peers (its packets are laid out in net/packet.h):
// pure helpers shared by the side that connects and the side that accepts.

#include <cstddef>
#include <optional>
#include <string>

#include <QString>

#include "net/extension_packet.h"

// What the peer said in the exchange; nothing for a peer that speaks only the basic protocol.
// Its version is the one spoken on the connection: ours when the peer's is higher.
using PeerCapabilities = std::optional<extension::Capabilities>;

namespace hello {

// What the first bytes of a connection, peeked at, say about its first packet.
enum class FirstPacket {
    Hello,      // a HELLO: type 10 with length 0
    Incomplete, // a first byte of 10, but the header's 5 bytes are not all there yet
    Other,      // anything else: the basic protocol
};
FirstPacket classify_first_bytes(const char *bytes, std::size_t size);

// What this program sends: its version, what it can do, and its installation's id.
extension::Capabilities own_capabilities(const std::string &instance_id);

// The peer's CAPABILITIES payload, decoded, with the version clamped to the one spoken.
// Throws std::invalid_argument as the decoder does.
extension::Capabilities accept_capabilities(std::string_view payload);

// The console line that says what the peer speaks.
QString describe_peer(const PeerCapabilities &caps);

// The console line for an exchange that failed after both HELLOs.
QString failure_text(const QString &peer, const QString &reason);

} // namespace hello
