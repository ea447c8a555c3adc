// quillmoor_plain_copy: the benchmark's baseline, a plain TCP copy of a file to disk with the
// program's chunk size (what `nc` into a file does), over loopback.
//
//   quillmoor_plain_copy recv OUTFILE [PORT]   listens on 127.0.0.1 (PORT 0 or absent: any),
//                                              prints "@ ready PORT", accepts one connection
//                                              and writes all it receives to OUTFILE, then
//                                              "@ received BYTES SECONDS CPU_SECONDS" (from the
//                                              accept to the file's close; the process's user
//                                              and system time)
//   quillmoor_plain_copy send HOST PORT INFILE reads INFILE in 256 KiB chunks and sends each,
//                                              then "@ sent BYTES SECONDS"
//
// Default socket buffers and blocking calls: no tuning beyond what netcat does. The sockets
// are the program's own socket layer, untuned.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "net/socket_layer.h"

namespace {

constexpr std::size_t CHUNK = 262144;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what, const char *text)
{
    std::fprintf(stderr, "quillmoor_plain_copy: %s: %s\n", what, text);
    std::exit(1);
}

[[noreturn]] void fail(const char *what)
{
    fail(what, std::strerror(errno));
}

// User and system time of this process so far.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

int receive(const char *out_path, int port)
{
    net::Socket server = net::Socket::tcp();
    server.claim_port();
    server.bind(port, true);
    server.listen(1);
    std::printf("@ ready %d\n", server.local_port());
    std::fflush(stdout);

    net::Socket connection = server.accept();
    if (!connection.valid())
        fail("accept");
    const Clock::time_point start = Clock::now();
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        fail("open");
    std::vector<char> buffer(CHUNK);
    long long total = 0;
    for (;;) {
        const std::size_t got = connection.recv_some(buffer.data(), buffer.size());
        if (got == 0)
            break;
        write_all(out, buffer.data(), got);
        total += static_cast<long long>(got);
    }
    if (::close(out) != 0)
        fail("close");
    connection.close();
    server.close();
    std::printf("@ received %lld %.3f %.3f\n", total, seconds_since(start), cpu_seconds());
    return 0;
}

int send_file(const char *host, int port, const char *in_path)
{
    const Clock::time_point start = Clock::now();
    const int in = ::open(in_path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("open");
    net::Socket connection = net::tcp_connect(host, port, 0);
    std::vector<char> buffer(CHUNK);
    long long total = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("read");
        }
        if (got == 0)
            break;
        connection.send_all(buffer.data(), static_cast<std::size_t>(got));
        total += got;
    }
    ::close(in);
    connection.shutdown_write();
    // Waiting for the receiver's close keeps the time honest: all bytes have left.
    char drain = 0;
    try {
        while (connection.recv_some(&drain, 1) > 0) {
        }
    } catch (const net::NetError &) {
        // A reset at the end is as good as the end of the stream here.
    }
    connection.close();
    std::printf("@ sent %lld %.3f\n", total, seconds_since(start));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "recv" && (argc == 3 || argc == 4))
            return receive(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
        if (mode == "send" && argc == 5)
            return send_file(argv[2], std::atoi(argv[3]), argv[4]);
    } catch (const net::NetError &e) {
        fail("network", e.what());
    }
    std::fprintf(stderr, "usage: quillmoor_plain_copy recv OUTFILE [PORT]\n"
                         "       quillmoor_plain_copy send HOST PORT INFILE\n");
    return 2;
}
