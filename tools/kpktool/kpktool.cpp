// kpktool: turns a zip file into a package scrambled with the configured key and back, and
// prints a package's checksum as the manifest's "chksum" number.
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "gamefiles/checksum.h"
#include "gamefiles/scrambledfile.h"
#include "gamefiles/zipreader.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: kpktool scramble <in.zip> <out.kpk>\n"
                 "       kpktool unscramble <in.kpk> <out.zip>\n"
                 "       kpktool chksum <package.kpk>\n");
    return 2;
}

// Scrambling and unscrambling are one XOR; the output appears whole or not at all.
int Convert(const char* from, const char* to) {
    FILE* in = std::fopen(from, "rb");
    if (!in) {
        std::fprintf(stderr, "kpktool: cannot open %s: %s\n", from, std::strerror(errno));
        return 1;
    }
    const std::string temp = std::string(to) + ".kpktool-tmp";
    FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "kpktool: cannot create %s: %s\n", temp.c_str(), std::strerror(errno));
        std::fclose(in);
        return 1;
    }
    static unsigned char buffer[1 << 16];
    int64_t position = 0;
    bool ok = true;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        ScrambledFileTable::Unscramble(buffer, n, position);
        position += static_cast<int64_t>(n);
        if (std::fwrite(buffer, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && !std::ferror(in);
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), to) != 0) {
        std::fprintf(stderr, "kpktool: cannot write %s\n", to);
        unlink(temp.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && (std::strcmp(argv[1], "scramble") == 0 || std::strcmp(argv[1], "unscramble") == 0)) {
        return Convert(argv[2], argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "chksum") == 0) {
        if (access(argv[2], R_OK) != 0) {
            std::fprintf(stderr, "kpktool: cannot read %s\n", argv[2]);
            return 1;
        }
        // A checksum of 0 in a manifest means "no checksum": never print it for a file that is
        // no package (a zip that was never scrambled, say).
        if (!ZipArchive(Zip_Open(argv[2]))) {
            std::fprintf(stderr, "kpktool: %s is not a package\n", argv[2]);
            return 1;
        }
        std::printf("%" PRIu32 "\n", ComputePackageChecksum(argv[2]));
        return 0;
    }
    return Usage();
}
