// The zip reader over scrambled input: the fuzzer's bytes are the plain archive, scrambled into
// a package file before the reader opens it, so every read passes through the scrambled layer.
// Members go through the launcher's extraction as well: name lookup, size limit, CRC-32 check.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gamefiles/checksum.h"
#include "gamefiles/scrambledfile.h"
#include "gamefiles/zipreader.h"
#include "launcher/memberextraction.h"

namespace {

const std::string& ScratchDirectory() {
    // Memory-backed when the machine has it: a file per run on disk costs ten times the run.
    static const std::string* dir = [] {
        const char* tmp = getenv("TMPDIR");
        return new std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp");
    }();
    return *dir;
}

const std::string& PackagePath() {
    // Never destroyed, so that the exit handler may still use it.
    static const std::string* path = [] {
        auto* p = new std::string(ScratchDirectory() + "/skarvel-zipfuzz-" + std::to_string(getpid()) + ".kpk");
        std::atexit([] { unlink(PackagePath().c_str()); });
        return p;
    }();
    return *path;
}

bool WritePackage(const uint8_t* data, size_t size) {
    std::vector<uint8_t> scrambled(data, data + size);
    ScrambledFileTable::Unscramble(scrambled.data(), scrambled.size(), 0);
    FILE* f = std::fopen(PackagePath().c_str(), "wb");
    if (!f) {
        return false;
    }
    const bool ok = std::fwrite(scrambled.data(), 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Reads the open member to its end, or until a bound that keeps each run short.
void ReadMember(ZipArchiveState* zip) {
    static unsigned char buffer[70000];
    uint64_t total = 0;
    for (uint32_t piece = 1; total < (64u << 20); piece = piece * 7 % 69997 + 1) {
        const int64_t n = Zip_ReadEntry(zip, buffer, piece);
        if (n <= 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        Zip_TellEntry(zip);
        Zip_AtEntryEnd(zip);
    }
}

// Extraction as the launcher does it, once by a name of the archive and once by the core's
// name; what it leaves must be exactly the member it found, or nothing.
void Extract(const char* path, const char* member) {
    const std::string dest = ScratchDirectory() + "/skarvel-zipfuzz-" + std::to_string(getpid()) + ".out";
    MemberExtraction moved;
    const bool extracted = ExtractMemberToFile(path, member, 1 << 20, dest.c_str(), &moved);
    FILE* f = std::fopen(dest.c_str(), "rb");
    if (extracted != (f != nullptr)) {
        std::abort();
    }
    if (f) {
        std::fseek(f, 0, SEEK_END);
        if (static_cast<uint64_t>(std::ftell(f)) != moved.bytes || moved.bytes > (1u << 20)) {
            std::abort();
        }
        std::fclose(f);
        unlink(dest.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WritePackage(data, size)) {
        return 0;
    }
    const char* path = PackagePath().c_str();
    ComputePackageChecksum(path);
    Extract(path, "skarvel.x64.so");

    ZipArchive zip(Zip_Open(path));
    ZipGlobalInfo global;
    if (Zip_GetGlobalInfo(zip.get(), &global) != ZIPREAD_OK) {
        return 0;
    }
    char comment[128];
    Zip_GetGlobalComment(zip.get(), comment, sizeof comment);
    Zip_FirstEntry(zip.get());
    for (uint64_t j = 0; j < global.entryCount; ++j) {
        ZipEntryInfo info;
        char name[64], entryComment[16];
        unsigned char extra[8];
        if (Zip_GetEntryInfo(zip.get(), &info, name, sizeof name, extra, sizeof extra, entryComment,
                             sizeof entryComment) != ZIPREAD_OK) {
            break;
        }
        if (j == 0) {
            Extract(path, name);
        }
        uint64_t position = 0;
        Zip_GetPosition(zip.get(), &position);
        if (Zip_OpenEntry(zip.get()) == ZIPREAD_OK) {
            unsigned char local[5];
            Zip_GetLocalExtraField(zip.get(), nullptr, 0);
            Zip_GetLocalExtraField(zip.get(), local, sizeof local);
            ReadMember(zip.get());
            Zip_CloseEntry(zip.get());
        }
        std::vector<unsigned char> whole;
        Zip_ReadWholeEntry(zip.get(), 1 << 20, &whole);
        Zip_LocateEntry(zip.get(), name, 2);
        Zip_SetEntryOffset(zip.get(), position);
        if (Zip_NextEntry(zip.get()) != ZIPREAD_OK) {
            break;
        }
    }
    ZipArchive again(Zip_Reopen(path, zip.get()));
    if (Zip_OpenEntry(again.get()) == ZIPREAD_OK) {
        ReadMember(again.get());
    }
    return 0;
}
