#include "connection/hello.h"

#include <algorithm>

#include <QStringList>

#include "common/tunables.h"
#include "net/packet.h"

namespace hello {

FirstPacket classify_first_bytes(const char *bytes, std::size_t size)
{
    if (size == 0 ||
        static_cast<std::uint8_t>(bytes[0]) != static_cast<std::uint8_t>(DataPacketType::HELLO))
        return FirstPacket::Other;
    if (size < packet::HEADER_SIZE)
        return FirstPacket::Incomplete;
    return packet::decode_header(bytes).length == 0 ? FirstPacket::Hello : FirstPacket::Other;
}

extension::Capabilities own_capabilities(const std::string &instance_id, bool offer_tls)
{
    extension::Capabilities caps;
    caps.version = extension::VERSION;
    caps.tokens = {std::string(extension::CAP_IDS), std::string(extension::CAP_CONFIRM),
                   std::string(extension::CAP_RESUME), std::string(extension::CAP_TREE),
                   std::string(extension::CAP_QUEUE)};
    if (offer_tls)
        caps.tokens.emplace_back(extension::CAP_TLS);
    caps.instance = instance_id;
    return caps;
}

HelloSettings settings_for(const std::string &instance_id, const net::TlsIdentity *identity,
                           bool only_encrypted)
{
    const bool offer_tls = identity && tunables::offer_tls;
    return HelloSettings(own_capabilities(instance_id, offer_tls),
                         offer_tls ? std::make_shared<const net::TlsIdentity>(*identity) : nullptr,
                         only_encrypted);
}

bool lists(const extension::Capabilities &caps, std::string_view token)
{
    return std::find(caps.tokens.begin(), caps.tokens.end(), token) != caps.tokens.end();
}

bool encrypt(const HelloSettings &settings, const PeerCapabilities &peer)
{
    return settings.identity && peer && lists(settings.own, extension::CAP_TLS) &&
           lists(*peer, extension::CAP_TLS);
}

extension::Capabilities accept_capabilities(std::string_view payload)
{
    extension::Capabilities caps = extension::decode_capabilities(payload);
    caps.version = std::min(caps.version, extension::VERSION);
    return caps;
}

QString describe_peer(const PeerCapabilities &caps)
{
    if (!caps)
        return QStringLiteral("Peer follows the basic protocol");
    QStringList tokens;
    for (const std::string &token : caps->tokens)
        tokens.append(QString::fromLatin1(token.data(), static_cast<int>(token.size())));
    QString what = QStringLiteral("version %1").arg(caps->version);
    if (!tokens.isEmpty())
        what += QStringLiteral(": ") + tokens.join(QStringLiteral(", "));
    return QStringLiteral("Peer speaks the Quillmoor extension (%1)").arg(what);
}

QString failure_text(const QString &peer, const QString &reason)
{
    return QStringLiteral("Extension handshake with %1 failed: %2 — closing the connection")
        .arg(peer, reason);
}

QString unencrypted_reason(const PeerCapabilities &caps)
{
    return caps ? QStringLiteral("the peer does not offer encryption")
                : QStringLiteral("the peer does not support encryption");
}

QString refused_text(const QString &peer, const QString &reason)
{
    return QStringLiteral("Refused %1: %2, and only peers that encrypt are allowed")
        .arg(peer, reason);
}

} // namespace hello
