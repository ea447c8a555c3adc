#include "connection/hello_exchange.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/tunables.h"
#include "connection/device_identity.h"
#include "net/packet.h"
#include "net/socket_layer.h"
#include "net/tls_channel.h"

namespace {

// How often a waiting exchange looks whether it has been abandoned.
constexpr int SLICE_MS = 50;
// While the first byte of a header is there but not the rest, the socket stays readable:
// it is looked at again after this pause instead of at once.
constexpr int PARTIAL_PAUSE_MS = 10;

// The peer's CAPABILITIES did not come as it must, or the TLS handshake failed: ends the
// exchange with this reason.
struct BadCapabilities : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The connecting peer waited for our HELLO in vain and went on with the basic protocol: its
// NICKNAME came where its CAPABILITIES would have.
struct WentBasic {};
// The peer does not encrypt, and the settings ask for peers that do.
struct Unencrypted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The reason of a failed TLS handshake, said once: most texts name the handshake already.
std::string handshake_failure(const std::string &what)
{
    return what.rfind("TLS handshake", 0) == 0 ? what : "TLS handshake failed: " + what;
}

} // namespace

HelloExchange::HelloExchange(DirectSocketPtr sock_, Role role_, HelloSettings settings_,
                             int hello_wait, int capabilities_wait, int tls_wait, QObject *parent)
    : QThread(parent), sock(std::move(sock_)), role(role_), settings(std::move(settings_)),
      hello_wait_ms(hello_wait), capabilities_wait_ms(capabilities_wait), tls_handshake_ms(tls_wait)
{
}

HelloExchange::~HelloExchange()
{
    // A finished exchange has handed its connection on.
    if (!isFinished())
        abandon();
    wait();
}

void HelloExchange::abandon()
{
    abandon_asked = true;
    sock->close();
}

bool HelloExchange::peek_until(char *bytes, std::size_t size, std::size_t at_least,
                               Clock::time_point deadline, std::size_t &seen)
{
    for (;;) {
        if (abandon_asked)
            throw net::NetError(net::ErrorKind::Closed, 0, "Socket closed");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        try {
            seen = sock->peek(bytes, size, static_cast<int>(std::min<long long>(left, SLICE_MS)));
        } catch (const net::NetError &e) {
            if (e.kind() != net::ErrorKind::Timeout)
                throw;
            continue;
        }
        if (seen == 0 || seen >= at_least)
            return true;
        QThread::msleep(PARTIAL_PAUSE_MS);
    }
}

void HelloExchange::run()
{
    try {
        // Tests that play a peer of the basic protocol send no HELLO.
        if (role == Role::Connecting && !tunables::offer_extension) {
            result = Outcome::Basic;
            settle_encryption();
            return;
        }
        if (role == Role::Connecting) {
            sock->send_data(std::string_view(), DataPacketType::HELLO);
            const auto deadline = Clock::now() + std::chrono::milliseconds(hello_wait_ms);
            char first[packet::HEADER_SIZE];
            std::size_t seen = 0;
            bool in_time = peek_until(first, 1, 1, deadline, seen);
            if (in_time && seen > 0 &&
                hello::classify_first_bytes(first, seen) == hello::FirstPacket::Incomplete)
                in_time = peek_until(first, sizeof first, sizeof first, deadline, seen);
            // Nothing in time, the end of the stream, or another packet: left to the reader.
            if (!in_time || seen == 0 ||
                hello::classify_first_bytes(first, seen) != hello::FirstPacket::Hello) {
                result = Outcome::Basic;
                settle_encryption();
                return;
            }
            sock->recv_all(packet::HEADER_SIZE);
        } else {
            // The probe filter has seen the HELLO: it is in the stream.
            sock->recv_all(packet::HEADER_SIZE);
            sock->send_data(std::string_view(), DataPacketType::HELLO);
        }
        try {
            exchange_capabilities();
            result = Outcome::Extension;
        } catch (const WentBasic &) {
            // Our HELLO and CAPABILITIES reach a Quillmoor peer, whose reader skips them.
            result = Outcome::Basic;
        }
        settle_encryption();
    } catch (const Unencrypted &e) {
        result = abandon_asked ? Outcome::Abandoned : Outcome::Refused;
        error_text = QString::fromUtf8(e.what());
    } catch (const BadCapabilities &e) {
        result = abandon_asked ? Outcome::Abandoned : Outcome::Failed;
        error_text = QString::fromUtf8(e.what());
    } catch (const net::NetError &e) {
        // Before both HELLOs. The side that connects goes on as with any peer, and its packet
        // reader reports the failure as a lost connection; the side that accepts has nothing
        // to go on with, nor has a side that asks for encryption.
        if (abandon_asked)
            result = Outcome::Abandoned;
        else if (role == Role::Connecting && !settings.only_encrypted)
            result = Outcome::Basic;
        else
            result = Outcome::Failed;
        error_text = QStringLiteral("the connection failed: ") + QString::fromUtf8(e.what());
    }
}

void HelloExchange::settle_encryption()
{
    const PeerCapabilities spoken = result == Outcome::Extension ? peer_caps : std::nullopt;
    if (!hello::encrypt(settings, spoken)) {
        if (settings.only_encrypted)
            throw Unencrypted(hello::unencrypted_reason(spoken).toStdString());
        return;
    }
    try {
        const auto tls_role =
            role == Role::Accepting ? net::TlsChannel::Role::Server : net::TlsChannel::Role::Client;
        sock->start_tls(std::make_unique<net::TlsChannel>(tls_role, *settings.identity),
                        tls_handshake_ms);
    } catch (const net::TlsError &e) {
        throw BadCapabilities(handshake_failure(e.what()));
    } catch (const net::NetError &e) {
        if (abandon_asked)
            throw;
        throw BadCapabilities(handshake_failure(e.what()));
    }
    peer_id = device_id_of_certificate(sock->tls_channel()->peer_certificate_der());
}

void HelloExchange::exchange_capabilities()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(capabilities_wait_ms);
    try {
        sock->send_data(extension::encode_capabilities(settings.own), DataPacketType::CAPABILITIES);
        // Read only as far as the bytes already peeked at, so that no read waits past the
        // deadline however the peer trickles its bytes in.
        std::string buffer(packet::HEADER_SIZE + extension::MAX_CAPABILITIES_BYTES, '\0');
        const auto take = [&](std::size_t n) {
            std::string out;
            while (out.size() < n) {
                std::size_t seen = 0;
                if (!peek_until(buffer.data(), n - out.size(), 1, deadline, seen))
                    throw BadCapabilities("no CAPABILITIES in time");
                if (seen == 0)
                    throw BadCapabilities("the connection ended before CAPABILITIES");
                out += sock->recv_all(seen);
            }
            return out;
        };
        // A side that connects gives up waiting for our HELLO after a few seconds; on a busy
        // machine ours can come later. It then sends its NICKNAME, left here for the reader.
        std::size_t seen = 0;
        if (role == Role::Accepting && peek_until(buffer.data(), 1, 1, deadline, seen) &&
            seen > 0 &&
            static_cast<std::uint8_t>(buffer[0]) ==
                static_cast<std::uint8_t>(DataPacketType::NICKNAME))
            throw WentBasic{};
        const std::string header_bytes = take(packet::HEADER_SIZE);
        const packet::Header header = packet::decode_header(header_bytes.data());
        if (header.type != static_cast<std::uint8_t>(DataPacketType::CAPABILITIES))
            throw BadCapabilities("expected CAPABILITIES, got a packet of type " +
                                  std::to_string(header.type));
        if (header.length > extension::MAX_CAPABILITIES_BYTES)
            throw BadCapabilities("CAPABILITIES of " + std::to_string(header.length) +
                                  " bytes is over the limit of " +
                                  std::to_string(extension::MAX_CAPABILITIES_BYTES));
        peer_caps = hello::accept_capabilities(take(header.length));
    } catch (const std::invalid_argument &e) {
        throw BadCapabilities(e.what());
    } catch (const net::NetError &e) {
        if (abandon_asked)
            throw;
        throw BadCapabilities(std::string("the connection failed: ") + e.what());
    }
}
