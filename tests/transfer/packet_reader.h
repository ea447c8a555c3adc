#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QByteArray>

#include "net/direct_socket.h"

// The far side of a connection in transfer tests: a thread that reads every packet that
// arrives, records it and lets the test react to it.
struct ReadPacket {
    DataPacketType type;
    qsizetype size;
    std::chrono::steady_clock::time_point at;
};

class PacketReader {
public:
    // on_packet runs on the reader's thread, after the packet has been recorded.
    using Callback = std::function<void(const ReadPacket &, int index)>;

    explicit PacketReader(DirectSocketPtr sock, Callback on_packet = {}, bool keep_content = true);
    ~PacketReader();

    // Waits for the thread, which ends at the end of the stream or on an error.
    void join();

    std::vector<ReadPacket> packets() const;
    std::vector<DataPacketType> types() const;
    int count(DataPacketType type) const;
    std::vector<qsizetype> chunk_sizes() const;
    // All chunk bytes in order (when kept).
    QByteArray content() const;
    // Payloads of FILE_START packets, raw.
    std::vector<QByteArray> starts() const;
    // Payloads of the extension's packets (XFILE_START and on), raw, of one type.
    std::vector<QByteArray> extension_payloads(DataPacketType type) const;

private:
    void run();

    DirectSocketPtr sock;
    Callback on_packet;
    bool keep_content;
    mutable std::mutex mutex;
    std::vector<ReadPacket> received;
    std::vector<QByteArray> start_payloads;
    std::vector<std::pair<DataPacketType, QByteArray>> extension_packets;
    QByteArray chunk_bytes;
    std::thread thread;
};

// Both ends of a loopback connection as tuned peer sockets.
struct SocketPair {
    DirectSocketPtr tested; // the side under test (near and far are Windows macros)
    DirectSocketPtr other;  // the test's own end
};
SocketPair make_socket_pair();
