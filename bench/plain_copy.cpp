// quillmoor_plain_copy: the benchmark's baseline, a plain TCP copy of a file to disk with the
// program's chunk size (what `nc` into a file does), over loopback.
//
//   quillmoor_plain_copy recv OUTFILE [PORT]   listens on 127.0.0.1 (PORT 0 or absent: any),
//                                              prints "@ ready PORT", accepts one connection
//                                              and writes all it receives to OUTFILE, then
//                                              "@ received BYTES SECONDS" (from the accept to
//                                              the file's close)
//   quillmoor_plain_copy send HOST PORT INFILE reads INFILE in 256 KiB chunks and sends each,
//                                              then "@ sent BYTES SECONDS"
//
// Default socket buffers and blocking calls: no tuning beyond what netcat does.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t CHUNK = 262144;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "quillmoor_plain_copy: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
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

void send_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::send(fd, data, size, MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            fail("send");
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

int receive(const char *out_path, int port)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (server < 0)
        fail("socket");
    const int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(server, 1) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
    std::printf("@ ready %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const int connection = ::accept(server, nullptr, nullptr);
    if (connection < 0)
        fail("accept");
    const Clock::time_point start = Clock::now();
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        fail("open");
    std::vector<char> buffer(CHUNK);
    long long total = 0;
    for (;;) {
        const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("recv");
        }
        if (got == 0)
            break;
        write_all(out, buffer.data(), static_cast<std::size_t>(got));
        total += got;
    }
    if (::close(out) != 0)
        fail("close");
    ::close(connection);
    ::close(server);
    std::printf("@ received %lld %.3f\n", total, seconds_since(start));
    return 0;
}

int send_file(const char *host, int port, const char *in_path)
{
    const Clock::time_point start = Clock::now();
    const int in = ::open(in_path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("open");
    const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0)
        fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        errno = EINVAL;
        fail("address");
    }
    if (::connect(connection, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("connect");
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
        send_all(connection, buffer.data(), static_cast<std::size_t>(got));
        total += got;
    }
    ::close(in);
    ::shutdown(connection, SHUT_WR);
    // Waiting for the receiver's close keeps the time honest: all bytes have left.
    char drain = 0;
    while (::recv(connection, &drain, 1, 0) > 0) {
    }
    ::close(connection);
    std::printf("@ sent %lld %.3f\n", total, seconds_since(start));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "recv" && (argc == 3 || argc == 4))
        return receive(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    if (mode == "send" && argc == 5)
        return send_file(argv[2], std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: quillmoor_plain_copy recv OUTFILE [PORT]\n"
                         "       quillmoor_plain_copy send HOST PORT INFILE\n");
    return 2;
}
