// quillmoor_tls_stream: the cost of encryption on the program's own connection. Two
// DirectSockets over loopback in one process stream 256 KiB FILE_CHUNK packets, first in the
// clear and then over TLS, one way and then both ways at once, and print for each run the
// throughput and the CPU seconds per GiB of the sending and the receiving thread:
//
//   quillmoor_tls_stream [MIB]     (default 1024 MiB per direction)
//
// It prints figures and judges nothing.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <time.h>

#include "net/direct_socket.h"
#include "net/socket_layer.h"
#include "net/tls_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts only the CPU time of the thread that calls it, so the sending and the receiving side can
// be told apart within one process. Each stream function therefore takes both readings on its own
// thread; a single reading means nothing, only the difference of two.
double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Pair {
    DirectSocketPtr a;
    DirectSocketPtr b;
};

Pair connect_pair(bool encrypted)
{
    net::Socket listener = net::Socket::tcp();
    listener.bind(0, true);
    listener.listen(1);
    // One thread can connect first and accept afterwards, because the system completes the
    // connection in the listener's backlog once listen() has been called.
    net::Socket client = net::tcp_connect("127.0.0.1", listener.local_port(), 5000);
    Pair pair{std::make_shared<DirectSocket>(std::move(client)),
              std::make_shared<DirectSocket>(listener.accept())};
    if (encrypted) {
        // Made once and kept for later runs, so the cost of generating keys isn't repeated for
        // each encrypted pair.
        static const net::TlsIdentity one = net::make_self_signed_identity("a");
        static const net::TlsIdentity two = net::make_self_signed_identity("b");
        // The two ends of a handshake wait for each other's messages, so the server end gets its
        // own thread. It must be joined before the pair it refers to is returned.
        std::thread server([&] {
            pair.b->start_tls(std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Server, two),
                              30000);
        });
        pair.a->start_tls(std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Client, one),
                          30000);
        server.join();
    }
    return pair;
}

struct Side {
    double send_cpu = 0;
    double recv_cpu = 0;
};

void send_stream(DirectSocket &sock, long chunks, double &cpu)
{
    const std::string payload(packet::CHUNK_SIZE, 'x');
    const double start = thread_cpu_seconds();
    for (long i = 0; i < chunks; ++i)
        sock.send_data(payload, DataPacketType::FILE_CHUNK);
    cpu = thread_cpu_seconds() - start;
}

void recv_stream(DirectSocket &sock, long chunks, double &cpu)
{
    // Room for a full chunk and its header. The loop counts on one recv_into per packet sent, so
    // both sides must be given the same number of chunks.
    std::string buffer(packet::CHUNK_SIZE + packet::HEADER_SIZE, '\0');
    const double start = thread_cpu_seconds();
    for (long i = 0; i < chunks; ++i)
        sock.recv_into(buffer.data(), buffer.size());
    cpu = thread_cpu_seconds() - start;
}

void run(bool encrypted, bool both_ways, long mib)
{
    const Pair pair = connect_pair(encrypted);
    // With 256 KiB chunks, 1024 MiB make 4096 packets in each direction.
    const long chunks = mib * (1 << 20) / static_cast<long>(packet::CHUNK_SIZE);
    Side forward;
    Side backward;
    const auto start = Clock::now();
    // The readers start before this thread begins to send; with nobody reading, a sender would
    // fill the socket buffers and stall.
    std::thread reader([&] { recv_stream(*pair.b, chunks, forward.recv_cpu); });
    std::thread back_reader;
    std::thread back_writer;
    if (both_ways) {
        back_reader = std::thread([&] { recv_stream(*pair.a, chunks, backward.recv_cpu); });
        back_writer = std::thread([&] { send_stream(*pair.b, chunks, backward.send_cpu); });
    }
    send_stream(*pair.a, chunks, forward.send_cpu);
    reader.join();
    if (both_ways) {
        back_writer.join();
        back_reader.join();
    }
    // The clock stops after every thread is joined, so a run in both directions is timed to the
    // end of the slower one.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Scales CPU time to one GiB: 0.5 s spent on 512 MiB prints as 1.00 s/GiB.
    const double gib = static_cast<double>(mib) / 1024.0;
    std::printf("@ %-9s %-9s %7.0f MB/s per direction   sender %.2f s/GiB   receiver %.2f "
                "s/GiB\n",
                encrypted ? "encrypted" : "plain", both_ways ? "both-ways" : "one-way",
                static_cast<double>(mib) * 1048576.0 / seconds / 1e6, forward.send_cpu / gib,
                forward.recv_cpu / gib);
    pair.a->close();
    pair.b->close();
}

} // namespace

int main(int argc, char **argv)
{
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    for (const bool both : {false, true}) {
        run(false, both, mib);
        run(true, both, mib);
    }
    return 0;
}
