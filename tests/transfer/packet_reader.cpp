/*
 * Records the packets arriving on one socket, on a thread of its own. That thread reads a header,
 * then the payload whose length it gives, stores what the getters need under the mutex and then
 * calls the callback. The getters return copies taken under the same mutex, so they work while
 * reading goes on. Reading stops at the first exception.
 */
#include "packet_reader.h"

#include <exception>
#include <string>

#include "net/packet.h"
#include "net_test_util.h"

PacketReader::PacketReader(DirectSocketPtr s, Callback callback, bool keep)
    : sock(std::move(s)), on_packet(std::move(callback)), keep_content(keep)
{
    thread = std::thread([this] { run(); });
}

PacketReader::~PacketReader()
{
    // Ends a recv_all() that still waits; otherwise join() could block until the peer closed its
    // end.
    sock->close();
    join();
}

void PacketReader::join()
{
    // No longer joinable after an earlier join(), so the destructor may follow a test's own call.
    if (thread.joinable())
        thread.join();
}

void PacketReader::run()
{
    try {
        for (int index = 0;; ++index) {
            const std::string header_bytes = sock->recv_all(packet::HEADER_SIZE);
            const packet::Header header = packet::decode_header(header_bytes.data());
            const std::string payload = sock->recv_all(header.length);
            const ReadPacket read{static_cast<DataPacketType>(header.type),
                                  static_cast<qsizetype>(payload.size()),
                                  std::chrono::steady_clock::now()};
            {
                // One lock for the whole record: whoever sees a FILE_START in packets() also finds
                // its payload in starts().
                std::lock_guard<std::mutex> guard(mutex);
                received.push_back(read);
                if (read.type == DataPacketType::FILE_START)
                    start_payloads.emplace_back(payload.data(), qsizetype(payload.size()));
                if (packet::is_extension_type(header.type))
                    extension_packets.emplace_back(
                        read.type, QByteArray(payload.data(), qsizetype(payload.size())));
                if (read.type == DataPacketType::FILE_CHUNK && keep_content)
                    chunk_bytes.append(payload.data(), qsizetype(payload.size()));
            }
            // Runs on the reading thread with the mutex released, so the callback may use the
            // getters; a std::exception from it ends the reading.
            if (on_packet)
                on_packet(read, index);
        }
    } catch (const std::exception &) {
        // End of stream or closed: the reading is over.
    }
}

std::vector<ReadPacket> PacketReader::packets() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return received;
}

std::vector<DataPacketType> PacketReader::types() const
{
    std::vector<DataPacketType> result;
    // packets() takes the mutex itself; holding it here too would lock it twice.
    for (const ReadPacket &p : packets())
        result.push_back(p.type);
    return result;
}

int PacketReader::count(DataPacketType type) const
{
    int n = 0;
    for (const ReadPacket &p : packets())
        n += p.type == type ? 1 : 0;
    return n;
}

std::vector<qsizetype> PacketReader::chunk_sizes() const
{
    std::vector<qsizetype> result;
    for (const ReadPacket &p : packets()) {
        // Needs no keep_content: chunks of 10 and 4 bytes give {10, 4} even when content() stays
        // empty.
        if (p.type == DataPacketType::FILE_CHUNK)
            result.push_back(p.size);
    }
    return result;
}

QByteArray PacketReader::content() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return chunk_bytes;
}

std::vector<QByteArray> PacketReader::starts() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return start_payloads;
}

std::vector<QByteArray> PacketReader::extension_payloads(DataPacketType type) const
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<QByteArray> result;
    for (const auto &[kind, payload] : extension_packets) {
        if (kind == type)
            result.push_back(payload);
    }
    return result;
}

SocketPair make_socket_pair()
{
    LoopbackPair pair = make_loopback_pair();
    return {std::make_shared<DirectSocket>(std::move(pair.client)),
            std::make_shared<DirectSocket>(std::move(pair.server))};
}
