// quillmoor_sha256_speed: how fast this computer hashes, which bounds what a resume costs: each
// side reads the kept prefix once and hashes it before the rest of the file flows.
//
//   quillmoor_sha256_speed [MIB]        hashes MIB MiB (default 1024) from memory, in the
//                                       chunks the program writes (256 KiB)
//   quillmoor_sha256_speed --file PATH  hashes a file from disk, as a resume reads its prefix
//
// Prints "@ sha256 BYTES SECONDS MB_PER_S" and the time that 1 TB (10^12 bytes) would take at
// that speed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QFileInfo>
#include <QString>

#include "transfer/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(double bytes, double seconds)
{
    const double mb_per_s = bytes / seconds / 1e6;
    const double tb_seconds = 1e12 / (mb_per_s * 1e6);
    std::printf("@ sha256 %.0f %.3f %.0f\n", bytes, seconds, mb_per_s);
    std::printf("SHA-256: %.0f MB/s; a 1 TB prefix takes %.0f s (%.1f min) at this speed\n",
                mb_per_s, tb_seconds, tb_seconds / 60.0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--file") == 0) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        const auto start = Clock::now();
        const FilePrefixDigest digest = sha256_of_file(path, -1);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!digest.ok) {
            std::fprintf(stderr, "quillmoor_sha256_speed: %s\n", qPrintable(digest.error));
            return 1;
        }
        report(double(QFileInfo(path).size()), seconds);
        return 0;
    }
    const long mib = argc >= 2 ? std::strtol(argv[1], nullptr, 10) : 1024;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: quillmoor_sha256_speed [MIB] | --file PATH\n");
        return 2;
    }
    std::vector<unsigned char> chunk(262144);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<unsigned char>(i * 131 + 7);
    Sha256 hash;
    const long chunks = mib * 4;
    const auto start = Clock::now();
    for (long i = 0; i < chunks; ++i)
        hash.update(chunk.data(), chunk.size());
    const extension::Digest digest = hash.finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("digest %s\n", extension::digest_hex(digest, 16).c_str());
    report(double(chunks) * double(chunk.size()), seconds);
    return 0;
}
