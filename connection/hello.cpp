#include "connection/hello.h"

#include <algorithm>

#include <QStringList>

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

extension::Capabilities own_capabilities(const std::string &instance_id)
{
    extension::Capabilities caps;
    caps.version = extension::VERSION;
    caps.tokens = {std::string(extension::CAP_IDS), std::string(extension::CAP_CONFIRM),
                   std::string(extension::CAP_RESUME), std::string(extension::CAP_TREE)};
    caps.instance = instance_id;
    return caps;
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

} // namespace hello
