#pragma once

// The first exchange between two Quillmoor peers (its packets are laid out in net/packet.h):
// pure helpers shared by the side that connects and the side that accepts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "net/extension_packet.h"
#include "net/tls_channel.h"

// What the peer said in the exchange; nothing for a peer that speaks only the basic protocol.
// Its version is the one spoken on the connection: ours when the peer's is higher.
using PeerCapabilities = std::optional<extension::Capabilities>;

// What one side brings to a first exchange.
struct HelloSettings {
    HelloSettings() = default;
    // What it says; it offers encryption when `own` lists "tls" and `identity` is set.
    HelloSettings(extension::Capabilities own_caps,
                  std::shared_ptr<const net::TlsIdentity> tls_identity = nullptr,
                  bool only_encrypted_peers = false)
        : own(std::move(own_caps)), identity(std::move(tls_identity)),
          only_encrypted(only_encrypted_peers)
    {
    }
    extension::Capabilities own;
    // This installation's certificate and key; null when it has none.
    std::shared_ptr<const net::TlsIdentity> identity;
    // "Only connect to peers that encrypt": a peer that does not is refused.
    bool only_encrypted = false;
};

namespace hello {

// What the first bytes of a connection, peeked at, say about its first packet.
enum class FirstPacket {
    Hello,      // a HELLO: type 10 with length 0
    Incomplete, // a first byte of 10, but the header's 5 bytes are not all there yet
    Other,      // anything else: the basic protocol
};
FirstPacket classify_first_bytes(const char *bytes, std::size_t size);

// What this program sends: its version, what it can do, and its installation's id; "tls"
// only when `offer_tls` (the installation has an identity).
extension::Capabilities own_capabilities(const std::string &instance_id, bool offer_tls = false);

// What this side brings to a first exchange: `identity` null when it has none; encryption is
// offered only with one (and while tests leave tunables::offer_tls on).
HelloSettings settings_for(const std::string &instance_id, const net::TlsIdentity *identity,
                           bool only_encrypted);

// True when `caps` lists `token`.
bool lists(const extension::Capabilities &caps, std::string_view token);
// True when the connection is to be encrypted: both sides listed "tls" and this side has an
// identity. Both sides come to the same answer from the two lists.
bool encrypt(const HelloSettings &settings, const PeerCapabilities &peer);

// The peer's CAPABILITIES payload, decoded, with the version clamped to the one spoken.
// Throws std::invalid_argument as the decoder does.
extension::Capabilities accept_capabilities(std::string_view payload);

// The console line that says what the peer speaks.
QString describe_peer(const PeerCapabilities &caps);

// The console line for an exchange that failed after both HELLOs.
QString failure_text(const QString &peer, const QString &reason);

// Why a peer that does not encrypt is refused while "Only connect to peers that encrypt" is on:
// `caps` says what the peer spoke (nothing: the basic protocol).
QString unencrypted_reason(const PeerCapabilities &caps);
// The console and chat line of such a refusal.
QString refused_text(const QString &peer, const QString &reason);

} // namespace hello
