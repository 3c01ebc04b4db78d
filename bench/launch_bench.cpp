// Speed and memory of the launcher's member extraction (name lookup, size limit, inflate in
// pieces into the temporary file with a running CRC-32, rename) out of a scrambled package,
// against plain zlib inflate of the same member from the unscrambled zip, written to a file in
// pieces of the same size (target: at most 1.3). Two members: a core library's worth of
// code-like data (64 MiB), and 255 MiB of zeros, which deflate into a package of a few hundred
// kilobytes. Beside each ratio: bytes, pieces, system calls and the peak memory each way took.
// Usage: skarvel_bench_launch [work directory]   (default: a fresh directory in TMPDIR or /tmp)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "gamefiles/scrambledfile.h"
#include "launcher/gamelauncher.h"
#include "launcher/memberextraction.h"
#include "syscallcount.h"
#include "workdir.h"
#include "zipwriter.h"

namespace {

namespace fs = std::filesystem;

// The member's data, produced piece by piece so that 255 MiB never sit in memory at once.
using Producer = std::function<void(size_t offset, unsigned char* piece, size_t size)>;

struct Package {
    std::string zip, kpk;
    uint64_t size = 0;       // uncompressed
    uint64_t stored = 0;     // deflated
    uint64_t dataStart = 0;  // offset of the deflated data in the zip
};

// A zip of one deflated member named as the core, and the package made from it.
Package WritePackage(const std::string& dir, const std::string& label, uint64_t size, const Producer& produce) {
    Package p{dir + "/" + label + ".zip", dir + "/" + label + ".kpk", size};
    const std::string name = GAME_CORE_MEMBER;
    FILE* f = std::fopen(p.zip.c_str(), "wb");
    Bytes header(30 + name.size());
    std::fwrite(header.data(), 1, header.size(), f);  // written again below, once the sizes are known
    p.dataStart = header.size();
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes in(1 << 20), out(1 << 20);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t done = 0; done <= size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), size - done));
        produce(done, in.data(), n);
        crc = crc32(crc, in.data(), static_cast<uInt>(n));
        done += n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            std::fwrite(out.data(), 1, out.size() - z.avail_out, f);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    p.stored = z.total_out;
    deflateEnd(&z);
    const ZipMemberRecord record{name, 8, static_cast<uint32_t>(crc), p.stored, size, 0};
    Bytes directory, end;
    PutZipRecord(directory, record, true);
    PutZipEnd(end, 1, directory.size(), p.dataStart + p.stored);
    std::fwrite(directory.data(), 1, directory.size(), f);
    std::fwrite(end.data(), 1, end.size(), f);
    header.clear();
    PutZipRecord(header, record, false);
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fclose(f);

    // The package tool's job: the same bytes XORed with the key.
    FILE* plain = std::fopen(p.zip.c_str(), "rb");
    FILE* scrambled = std::fopen(p.kpk.c_str(), "wb");
    int64_t position = 0;
    for (size_t n; (n = std::fread(in.data(), 1, in.size(), plain)) > 0; position += static_cast<int64_t>(n)) {
        ScrambledFileTable::Unscramble(in.data(), n, position);
        std::fwrite(in.data(), 1, n, scrambled);
    }
    std::fclose(plain);
    std::fclose(scrambled);
    return p;
}

// Code-like data: instructions and tables of a small vocabulary, so that it deflates about as a
// shared library does (to roughly a third).
void CodeLike(size_t offset, unsigned char* piece, size_t size) {
    std::mt19937 random(static_cast<uint32_t>(offset >> 16));
    static const unsigned char words[][4] = {{0x48, 0x89, 0xE5, 0x90}, {0x48, 0x8B, 0x45, 0xF8},
                                             {0xE8, 0, 0, 0},          {0xC3, 0x90, 0x90, 0x90},
                                             {0x0F, 0x1F, 0x40, 0},    {0x31, 0xC0, 0x5D, 0xC3}};
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t r = random();
        const unsigned char* w = words[r % 6];
        for (size_t k = 0; k < 4 && i + k < size; ++k) piece[i + k] = (r >> 8) % 7 == 0 ? (r >> (8 * k)) : w[k];
    }
}

void Zeros(size_t, unsigned char* piece, size_t size) { std::memset(piece, 0, size); }

bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The reference: the deflated data read from the plain zip with fread, inflated with zlib into
// pieces of the extraction's size, each written to the file as it comes.
bool PlainInflateAndWrite(const Package& p, const std::string& dest, MemberExtraction* moved) {
    FILE* in = std::fopen(p.zip.c_str(), "rb");
    const int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!in || fd < 0) return false;
    std::fseek(in, static_cast<long>(p.dataStart), SEEK_SET);
    static unsigned char input[65536];
    std::vector<unsigned char> piece(EXTRACT_PIECE_SIZE);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    uint64_t left = p.stored;
    int result = Z_OK;
    bool ok = true;
    while (ok && result == Z_OK) {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        while (z.avail_out > 0 && result == Z_OK) {
            if (z.avail_in == 0 && left > 0) {
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, sizeof input));
                if (std::fread(input, 1, chunk, in) != chunk) return false;
                left -= chunk;
                z.next_in = input;
                z.avail_in = static_cast<uInt>(chunk);
            }
            result = inflate(&z, Z_SYNC_FLUSH);
        }
        const size_t produced = piece.size() - z.avail_out;
        ok = WriteAll(fd, piece.data(), produced);
        moved->bytes += produced;
        moved->pieces += produced > 0;
    }
    inflateEnd(&z);
    std::fclose(in);
    return close(fd) == 0 && ok && result == Z_STREAM_END;
}

// Best of several runs of each, in seconds, taken in turns so that a busy moment of the machine
// weighs on both alike; the destination is removed before each run, outside the time.
std::pair<double, double> BestInTurns(int runs, const std::string& dest, const std::function<bool()>& first,
                                      const std::function<bool()>& second) {
    double best[2] = {1e30, 1e30};
    for (int i = 0; i < runs; ++i) {
        for (int which = 0; which < 2; ++which) {
            unlink(dest.c_str());
            const auto start = std::chrono::steady_clock::now();
            if (!(which == 0 ? first : second)()) {
                std::fprintf(stderr, "bench: extraction failed\n");
                std::exit(1);
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best[which] = std::min(best[which], seconds);
        }
    }
    return {best[0], best[1]};
}

// How much the peak resident memory of a child process grows while it runs work, in bytes;
// the child's peak starts where the fork left it.
uint64_t PeakGrowth(const std::function<bool()>& work) {
    const auto kb = [](const char* field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
        return 0ull;
    };
    int channel[2];
    if (pipe(channel) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
        const unsigned long long before = kb("VmRSS:");
        const bool done = work();
        const unsigned long long grown = done ? (kb("VmHWM:") - before) << 10 : 0;
        if (write(channel[1], &grown, sizeof grown) != sizeof grown) _exit(1);
        _exit(0);
    }
    close(channel[1]);
    unsigned long long grown = 0;
    if (read(channel[0], &grown, sizeof grown) != sizeof grown) grown = 0;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return grown;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double Case(const std::string& dir, const char* label, uint64_t size, const Producer& produce) {
    const Package p = WritePackage(dir, label, size, produce);
    const std::string dest = dir + "/" + label + ".out";
    MemberExtraction ours, plain;
    const auto extract = [&] {
        ours = MemberExtraction();
        return ExtractMemberToFile(p.kpk.c_str(), GAME_CORE_MEMBER, EXTRACT_MEMBER_MAX_BYTES, dest.c_str(), &ours);
    };
    const auto reference = [&] {
        plain = MemberExtraction();
        return PlainInflateAndWrite(p, dest, &plain);
    };
    const auto [oursSeconds, plainSeconds] = BestInTurns(9, dest, extract, reference);
    const SyscallCount oursCalls = CountSyscalls(extract);
    const SyscallCount plainCalls = CountSyscalls(reference);
    const uint64_t oursMemory = PeakGrowth(extract);
    const uint64_t plainMemory = PeakGrowth(reference);
    unlink(dest.c_str());
    std::printf("%s: a member of %.0f MiB in a package of %.0f KiB\n", label, MiB(size),
                static_cast<double>(fs::file_size(p.kpk)) / 1024);
    std::printf("  extraction:          %8.1f ms, %.0f MiB in %llu pieces, peak memory +%.1f MiB, system calls %s\n",
                oursSeconds * 1e3, MiB(ours.bytes), static_cast<unsigned long long>(ours.pieces), MiB(oursMemory),
                SyscallText(oursCalls).c_str());
    std::printf("  inflate + write:     %8.1f ms, %.0f MiB in %llu pieces, peak memory +%.1f MiB, system calls %s\n",
                plainSeconds * 1e3, MiB(plain.bytes), static_cast<unsigned long long>(plain.pieces), MiB(plainMemory),
                SyscallText(plainCalls).c_str());
    fs::remove(p.zip);
    fs::remove(p.kpk);
    return oursSeconds / plainSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    BenchWorkDir work(argc > 1 ? argv[1] : "");
    if (!work.Ok()) return 1;
    const double code = Case(work.Path(), "code-like", 64ull << 20, CodeLike);
    const double zeros = Case(work.Path(), "zeros", 255ull << 20, Zeros);
    work.Remove();
    const auto verdict = [](double ratio) { return ratio <= 1.3 ? "met" : "MISSED"; };
    std::printf("\nratio, extraction / inflate + write, code-like member: %.3f  (at most 1.3: %s)\n", code,
                verdict(code));
    std::printf("       extraction / inflate + write, zeros member:     %.3f  (at most 1.3: %s)\n", zeros,
                verdict(zeros));
    return code <= 1.3 && zeros <= 1.3 ? 0 : 1;
}
