// Speed of the package layer, as three ratios:
//   1. reading a member through the scrambled layer and inflating it, against plain zlib inflate
//      of the same member from an unscrambled copy (target: at most 1.2);
//   2. the package checksum of 10,000 entries, against listing the central directory with
//      Python's zipfile in one process, for small and for large members (target: below 1, and
//      no growth with the members' size);
//   3. unscrambling a 64 KiB read in place, against memcpy of the same buffer, as a speed
//      (target: at least 0.25, aim 0.5).
// Beside the first two it prints the system calls behind them, counted by tracing one run in a
// child process (syscallcount.h): their cost is what varies most between machines.
// Usage: skarvel_bench_packages [work directory]   (default: a fresh directory in TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "gamefiles/checksum.h"
#include "gamefiles/scrambledfile.h"
#include "gamefiles/zipreader.h"
#include "syscallcount.h"
#include "workdir.h"
#include "zipwriter.h"

namespace {

// The empty assembly statement takes the pointer and claims to touch memory, so the compiler must
// assume the buffer is read and changed here. It adds no instruction, but without it the timed
// loops could be merged or dropped because nobody reads their results.
void Clobber(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Best of several runs, in seconds.
double Best(int runs, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        // The minimum is kept rather than the mean, since interruptions can only add time to a
        // run.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// For a stored member data.size() and size are equal; for a deflated one data holds the compressed
// bytes and only size tells the original length. The CRC is over the uncompressed bytes in both
// cases.
struct Member {
    std::string name;
    Bytes data;  // as stored in the archive
    uint32_t crc;
    uint64_t size;  // uncompressed
    // 0 for stored, 8 for raw deflate, as the zip format numbers them.
    int method;
};

// A plain zip with the members in order; the bench needs archives too large to script quickly.
void WriteZip(const std::string& path, const std::vector<Member>& members) {
    FILE* f = std::fopen(path.c_str(), "wb");
    Bytes directory;
    // Where the next local header will start. Each directory record needs the value from before
    // its member is added, and after the loop it is the place where the directory itself begins.
    uint64_t offset = 0;
    for (const Member& m : members) {
        const ZipMemberRecord record{m.name, m.method, m.crc, m.data.size(), m.size, offset};
        Bytes header;
        PutZipRecord(header, record, false);
        std::fwrite(header.data(), 1, header.size(), f);
        std::fwrite(m.data.data(), 1, m.data.size(), f);
        PutZipRecord(directory, record, true);
        offset += header.size() + m.data.size();
    }
    Bytes end;
    PutZipEnd(end, members.size(), directory.size(), offset);
    std::fwrite(directory.data(), 1, directory.size(), f);
    std::fwrite(end.data(), 1, end.size(), f);
    std::fclose(f);
}

// The package tool's job: the same bytes XORed with the key.
void ScrambleCopy(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    static unsigned char buffer[1 << 16];
    // File offset of the buffer's first byte. The key depends on the position, so this advances by
    // the bytes really read, and only after they have been unscrambled.
    int64_t position = 0;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        ScrambledFileTable::Unscramble(buffer, n, position);
        position += static_cast<int64_t>(n);
        std::fwrite(buffer, 1, n, out);
    }
    std::fclose(in);
    std::fclose(out);
}

Member Stored(const std::string& name, Bytes data) {
    Member m{name, std::move(data), 0, 0, 0};
    // Taken from m.data, because the parameter was moved from in the line above.
    m.crc = static_cast<uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
    m.size = m.data.size();
    return m;
}

Member Deflated(const std::string& name, const Bytes& data) {
    // The buffer is made large enough for data that do not compress, because deflate is called
    // just once below and must finish the stream in that call.
    Member m{name, Bytes(compressBound(static_cast<uLong>(data.size())) + 64), 0, data.size(), 8};
    m.crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    z_stream z{};
    // Negative window bits give raw deflate without zlib's header and trailer, which is what a zip
    // member holds; the plain reader has to inflate with the same setting.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = m.data.data();
    z.avail_out = static_cast<uInt>(m.data.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer to the bytes produced. WriteZip takes the compressed size from data.size(),
    // so the unused rest must not stay.
    m.data.resize(z.total_out);
    deflateEnd(&z);
    return m;
}

// Text-like data: words from a small vocabulary, so that it deflates about as game data do.
Bytes GameLikeData(size_t size) {
    static const char* words[] = {"texture", "mesh", "0.125", "vertex", "shader", "{", "}",    "\n",
                                  "normal",  "1024", "bone",  "anim",   "=",      ";", "map_", "entity"};
    // A fixed seed gives the same data, and so the same compressed size, on each run of the
    // benchmark.
    std::mt19937 random(1);
    Bytes data;
    while (data.size() < size) {
        // The divisor must match the number of words in the table.
        const char* w = words[random() % 16];
        data.insert(data.end(), w, w + std::strlen(w));
        // About four words in five are followed by a space, the others by a random byte, which
        // keeps the data from deflating too well.
        data.push_back(random() % 5 ? ' ' : static_cast<unsigned char>(random()));
    }
    // The last word may run past the requested size.
    data.resize(size);
    return data;
}

struct Figure {
    // Our time divided by the baseline's, so lower is better.
    double ratio;
    SyscallCount ours, baseline;  // one run of each
};

Figure MemberReadRatio(const std::string& dir) {
    const Bytes data = GameLikeData(32 << 20);
    const std::string plain = dir + "/member.zip";
    const std::string package = dir + "/member.kpk";
    const Member member = Deflated("core/game.so", data);
    WriteZip(plain, {member});
    ScrambleCopy(plain, package);
    // Allocated once, outside the timed work, and filled by both readers, so that neither pays for
    // the memory.
    Bytes out(data.size());

    const auto readOurs = [&] {
        // The package is opened anew in each run, so the time includes finding the member as well
        // as reading it. The archive has one member, hence the first entry is the right one; it
        // must be opened before it is read.
        ZipArchive zip(Zip_Open(package.c_str()));
        Zip_FirstEntry(zip.get());
        Zip_OpenEntry(zip.get());
        if (Zip_ReadEntry(zip.get(), out.data(), static_cast<uint32_t>(out.size())) !=
            static_cast<int64_t>(data.size())) {
            std::fprintf(stderr, "bench: member read failed\n");
            std::exit(1);
        }
        Clobber(out.data());
    };
    const auto readPlain = [&] {
        FILE* f = std::fopen(plain.c_str(), "rb");
        // Goes straight to the deflated data, past the fixed 30 bytes of the local header and the
        // name: 30 + 12 = 42 for "core/game.so". This holds only while the header carries no extra
        // field.
        std::fseek(f, 30 + static_cast<long>(member.name.size()), SEEK_SET);
        static unsigned char input[65536];
        z_stream z{};
        inflateInit2(&z, -MAX_WBITS);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Compressed bytes not yet read from the file. It caps each read so that the directory
        // behind the member is never fed to inflate: with 100,000 left, the reads are 65,536 and
        // then 34,464.
        size_t left = member.data.size();
        int result = Z_OK;
        while (result == Z_OK) {
            if (z.avail_in == 0 && left > 0) {
                const size_t chunk = std::min<size_t>(left, sizeof input);
                if (std::fread(input, 1, chunk, f) != chunk) break;
                left -= chunk;
                z.next_in = input;
                z.avail_in = static_cast<uInt>(chunk);
            }
            // The end of the stream gives Z_STREAM_END, and a call that can make no progress gives
            // Z_BUF_ERROR; either one ends the loop.
            result = inflate(&z, Z_SYNC_FLUSH);
        }
        inflateEnd(&z);
        std::fclose(f);
        Clobber(out.data());
    };
    const double ours = Best(7, readOurs);
    const double baseline = Best(7, readPlain);
    // Counted in runs of their own, after the timing, because a stop at each system call would
    // distort the times.
    Figure figure{ours / baseline, CountSyscalls([&] {
                      readOurs();
                      return true;
                  }),
                  CountSyscalls([&] {
                      readPlain();
                      return true;
                  })};
    std::printf(
        "1. member of %zu MiB (deflated to %zu MiB): scrambled layer + zip reader %.1f ms, "
        "plain fread + inflate %.1f ms\n"
        "   system calls: ours %s, plain %s\n",
        data.size() >> 20, member.data.size() >> 20, ours * 1e3, baseline * 1e3, SyscallText(figure.ours).c_str(),
        SyscallText(figure.baseline).c_str());
    return figure;
}

// The seven runs share one interpreter and are timed inside it, so Python's start-up and imports
// stay out of the figure. The script prints the best time and the number of entries, which are
// read back from a file.
double PythonListing(const std::string& plain) {
    const std::string out = plain + ".python";
    const std::string command =
        "python3 -c \"import zipfile, time, sys\n"
        "best = 1e9\n"
        "for _ in range(7):\n"
        "    t = time.perf_counter(); n = len(zipfile.ZipFile(sys.argv[1]).infolist())\n"
        "    best = min(best, time.perf_counter() - t)\n"
        "print(best, n)\" '" +
        plain + "' > '" + out + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench: python3 failed\n");
        std::exit(1);
    }
    double seconds = 0;
    int entries = 0;
    FILE* f = std::fopen(out.c_str(), "r");
    // The entry count shows that Python listed the whole archive. The number written here has to
    // follow CHECKSUM_ENTRIES.
    if (!f || std::fscanf(f, "%lf %d", &seconds, &entries) != 2 || entries != 10000) {
        std::fprintf(stderr, "bench: unexpected python output\n");
        std::exit(1);
    }
    std::fclose(f);
    return seconds;
}

constexpr int CHECKSUM_ENTRIES = 10000;

// Builds an archive of stored members and times the checksum against Python's listing. The
// absolute time also goes out through oursOut, so that main can compare two member sizes.
Figure ChecksumRatio(const std::string& dir, const char* label, size_t memberSize, double* oursOut) {
    std::vector<Member> members;
    std::mt19937 random(2);
    Bytes data(memberSize);
    for (int i = 0; i < CHECKSUM_ENTRIES; ++i) {
        for (auto& b : data) b = static_cast<unsigned char>(random());
        char name[64];
        // The padded number keeps all names equally long, and the labels "small" and "large" have
        // five letters each. Both archives thus have directories of the same size and differ only
        // in their members' data.
        std::snprintf(name, sizeof name, "basekr/data/%s/file%05d.bin", label, i);
        members.push_back(Stored(name, data));
    }
    const std::string plain = dir + "/" + label + ".zip";
    const std::string package = dir + "/" + label + ".kpk";
    WriteZip(plain, members);
    // Frees the members before the timing; the large case holds 10,000 x 32 KiB, about 312 MiB.
    members.clear();
    ScrambleCopy(plain, package);
    const double ours = Best(15, [&] {
        // A checksum of 0 is taken as failure, here and in the counted run below.
        if (ComputePackageChecksum(package.c_str()) == 0) {
            std::fprintf(stderr, "bench: checksum failed\n");
            std::exit(1);
        }
    });
    const double python = PythonListing(plain);
    const SyscallCount calls = CountSyscalls([&] { return ComputePackageChecksum(package.c_str()) != 0; });
    std::printf(
        "2. %d %s members of %zu bytes (%.0f MiB): package checksum %.2f ms, "
        "python zipfile listing %.2f ms\n"
        "   system calls of one checksum: %s\n",
        CHECKSUM_ENTRIES, label, memberSize, static_cast<double>(std::filesystem::file_size(package)) / (1 << 20),
        ours * 1e3, python * 1e3, SyscallText(calls).c_str());
    std::filesystem::remove(plain);
    std::filesystem::remove(package);
    *oursOut = ours;
    // The listing's system calls are not traced, so the baseline count stays at its default, not
    // counted.
    return Figure{ours / python, calls, SyscallCount()};
}

// "0.0011 per entry", or why there is no count.
std::string PerEntry(const SyscallCount& count) {
    if (!count.counted) return "system calls not counted (" + count.why + ")";
    char text[64];
    // Four decimals, because the count is tiny beside the entries: 11 calls for 10,000 entries
    // print as 0.0011.
    std::snprintf(text, sizeof text, "%.4f system calls per entry",
                  static_cast<double>(count.total) / CHECKSUM_ENTRIES);
    return text;
}

// Both loops handle the same number of bytes, so the inverse ratio of their times is the ratio of
// their speeds: 10 ms for the copy and 20 ms for unscrambling give 0.5.
double UnscrambleSpeedRatio(double* byteLoopRatio) {
    constexpr size_t SIZE = 64 * 1024;
    constexpr int ROUNDS = 2000;
    Bytes a(SIZE, 0x5A), b(SIZE);
    const double copy = Best(9, [&] {
        for (int i = 0; i < ROUNDS; ++i) {
            std::memcpy(b.data(), a.data(), SIZE);
            Clobber(b.data());
        }
    });
    const double unscramble = Best(9, [&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // The position moves by one each round, so that the figure does not rest on a single
            // alignment of the buffer to the key.
            ScrambledFileTable::Unscramble(a.data(), SIZE, 12345 + i);
            Clobber(a.data());
        }
    });
    const double byteLoop =
        Best(3,
             [&] {
                 // Only 200 rounds, a tenth of the others; the time is multiplied by 10 below to
                 // make it comparable.
                 for (int i = 0; i < ROUNDS / 10; ++i) {
                     // Volatile forces a separate load and store for each byte, so the compiler
                     // cannot turn this loop into vector code.
                     volatile unsigned char* p = a.data();
                     for (size_t k = 0; k < SIZE; ++k) {
                         // The mask keeps the key index within 0 to 1023: k = 0 gives 57, and k =
                         // 967 wraps to 0.
                         p[k] = p[k] ^ ScrambledFileTable::KeyByte(static_cast<int64_t>(12345 + k) & 0x3FF);
                     }
                 }
             }) *
        10;
    std::printf("3. 64 KiB x %d: memcpy %.2f GB/s, unscramble in place %.2f GB/s, byte loop %.2f GB/s\n", ROUNDS,
                SIZE * ROUNDS / copy / 1e9, SIZE * ROUNDS / unscramble / 1e9, SIZE * ROUNDS / byteLoop / 1e9);
    *byteLoopRatio = copy / byteLoop;
    return copy / unscramble;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    BenchWorkDir work(argc > 1 ? argv[1] : "");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const Figure member = MemberReadRatio(dir);
    double small = 0, large = 0;
    const Figure smallFigure = ChecksumRatio(dir, "small", 16, &small);
    const Figure largeFigure = ChecksumRatio(dir, "large", 32 * 1024, &large);
    const double smallRatio = smallFigure.ratio, largeRatio = largeFigure.ratio;
    double byteLoop = 0;
    const double unscramble = UnscrambleSpeedRatio(&byteLoop);
    work.Remove();

    std::printf("\nratio 1, member read / plain inflate:              %.3f  (at most 1.2: %s)  system calls %s / %s\n",
                member.ratio, Verdict(member.ratio <= 1.2), SyscallText(member.ours).c_str(),
                SyscallText(member.baseline).c_str());
    std::printf("ratio 2, checksum / python listing, small members: %.3f  (below 1: %s)  %s\n", smallRatio,
                Verdict(smallRatio < 1), PerEntry(smallFigure.ours).c_str());
    std::printf("         checksum / python listing, large members: %.3f  (below 1: %s)  %s\n", largeRatio,
                Verdict(largeRatio < 1), PerEntry(largeFigure.ours).c_str());
    // The large members are 2048 times the size of the small ones, so a value near 1 means that
    // the checksum's time does not depend on the members' data.
    std::printf("         checksum time, large / small members:     %.3f  (no growth with member size)\n",
                large / small);
    // This ratio compares speeds, not times, so higher is better and the tests are turned round.
    std::printf(
        "ratio 3, unscramble speed / memcpy speed:          %.3f  (at least 0.25: %s; aim 0.5: %s)  in memory, no "
        "system calls\n",
        unscramble, Verdict(unscramble >= 0.25), Verdict(unscramble >= 0.5));
    std::printf("         (a plain byte loop: %.3f)\n", byteLoop);
    // Missed targets are only printed and do not change the exit status; a step that fails
    // outright has already ended the program with 1.
    return 0;
}
