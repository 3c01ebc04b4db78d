#include "launcher/memberextraction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "gamefiles/crc32.h"
#include "gamefiles/zipreader.h"

namespace {

constexpr int ZIP_NAMES_ANY_CASE = 2;  // Zip_CompareNames: ASCII letters without case

// Makes the entry whose whole stored name matches member current; false when none does.
bool FindMember(ZipArchiveState* zip, const char* member, ZipEntryInfo* info) {
    ZipGlobalInfo global{};
    if (Zip_GetGlobalInfo(zip, &global) != ZIPREAD_OK || Zip_FirstEntry(zip) != ZIPREAD_OK) return false;
    for (uint64_t index = 0; index < global.entryCount; ++index) {
        if (index > 0 && Zip_NextEntry(zip) != ZIPREAD_OK) return false;
        char name[4096];
        if (Zip_GetEntryInfo(zip, info, name, sizeof name, nullptr, 0, nullptr, 0) != ZIPREAD_OK) return false;
        if (Zip_CompareNames(name, member, ZIP_NAMES_ANY_CASE) == 0) return true;
    }
    return false;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Inflates the current member into fd piece by piece; true when exactly the recorded number of
// bytes came out and their CRC-32 is the recorded one.
bool CopyMember(ZipArchiveState* zip, const ZipEntryInfo& info, int fd, MemberExtraction* moved) {
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[EXTRACT_PIECE_SIZE]);
    if (!piece || Zip_OpenEntry(zip) != ZIPREAD_OK) return false;
    uint32_t crc = 0;
    uint64_t left = info.uncompressedSize;
    bool ok = true;
    while (ok && left > 0) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, EXTRACT_PIECE_SIZE));
        const int64_t n = Zip_ReadEntry(zip, piece.get(), want);
        // Nothing more (a stream that ends early) or a reader's error code.
        ok = n > 0 && WriteAll(fd, piece.get(), static_cast<size_t>(n));
        if (ok) {
            crc = UpdateCrc32(crc, piece.get(), static_cast<size_t>(n));
            left -= static_cast<uint64_t>(n);
            moved->bytes += static_cast<uint64_t>(n);
            moved->pieces += 1;
        }
    }
    Zip_CloseEntry(zip);
    return ok && crc == info.crc32;
}

}  // namespace

bool ExtractMemberToFile(const char* packagePath, const char* member, uint64_t maxSize, const char* destPath,
                         MemberExtraction* moved) {
    ZipArchive archive(Zip_Open(packagePath));
    ZipEntryInfo info{};
    if (!archive || !FindMember(archive.get(), member, &info) || info.uncompressedSize > maxSize) return false;
    // Written beside the destination and renamed over it: a running core keeps its mapped file,
    // and a failed extraction never leaves a truncated library behind.
    const std::string temp = UniqueSiblingPath(destPath, "part");
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    MemberExtraction done;
    const bool copied = CopyMember(archive.get(), info, fd, &done);
    if (close(fd) == 0 && copied && rename(temp.c_str(), destPath) == 0) {
        if (moved) *moved = done;
        return true;
    }
    unlink(temp.c_str());
    return false;
}

std::string UniqueSiblingPath(const char* path, const char* kind) {
    static std::atomic<unsigned> serial{0};
    return std::string(path) + "." + kind + "." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));
}
