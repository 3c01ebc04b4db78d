// Package zip reader: a small handle-based reader for single-disk zip archives, read through
// the scrambled file layer. The package checksum walks its central directory; the game
// launcher reads members out of the game package with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <zlib.h>

enum ZipReadResult : int {
    ZIPREAD_OK = 0,
    ZIPREAD_IO_ERROR = -1,
    ZIPREAD_END_OF_LIST = -100,
    ZIPREAD_PARAM_ERROR = -102,
    ZIPREAD_BAD_ARCHIVE = -103,
    ZIPREAD_NO_MEMORY = -104,
    // Only from Zip_ReadWholeEntry: the member's recorded size is above the caller's limit.
    ZIPREAD_TOO_LARGE = -105,
};

constexpr uint32_t ZIP_INPUT_BUFFER_SIZE = 65536;
constexpr uint64_t ZIP_MAX_NAME = 256;

struct ZipGlobalInfo {
    uint64_t entryCount;
    uint64_t commentLength;
};

struct ZipDateTime {
    uint32_t second;
    uint32_t minute;
    uint32_t hour;
    uint32_t day;
    uint32_t month;  // 0 for January
    uint32_t year;
};

// One central-directory record, each field widened to 64 bits.
struct ZipEntryInfo {
    uint64_t versionMadeBy;
    uint64_t versionNeeded;
    uint64_t flags;
    uint64_t method;
    uint64_t dosDateTime;
    uint64_t crc32;
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    uint64_t nameLength;
    uint64_t extraLength;
    uint64_t commentLength;
    uint64_t diskNumberStart;
    uint64_t internalAttributes;
    uint64_t externalAttributes;
    ZipDateTime date;
};

struct ZipEntryState {
    unsigned char* inputBuffer;
    z_stream stream;
    uint64_t fileOffset;
    uint64_t inflating;
    uint64_t localExtraOffset;
    uint32_t localExtraLength;
    uint64_t localExtraRead;
    uint64_t compressedLeft;
    uint64_t uncompressedLeft;
    FILE* file;
    uint64_t method;
    uint64_t prefixLength;
};

// Bytes of the archive read ahead in one piece, from which central-directory records are
// decoded: a walk over the directory costs a handful of reads whatever the number of entries,
// instead of a seek and a read per field. A copied archive state starts with none.
struct ZipReadAhead {
    ZipReadAhead() = default;
    ZipReadAhead(const ZipReadAhead&) {}
    ZipReadAhead& operator=(const ZipReadAhead&) {
        *this = ZipReadAhead();
        return *this;
    }
    ZipReadAhead& operator=(ZipReadAhead&&) = default;
    std::unique_ptr<unsigned char[]> bytes;
    uint64_t capacity = 0;
    uint64_t start = 0;  // absolute file offset of bytes[0]
    uint64_t size = 0;   // bytes held
};

// The most a read ahead holds: the central directory of a package of ten thousand entries.
constexpr uint64_t ZIP_READ_AHEAD_MAX = 1 << 20;

struct ZipArchiveState {
    FILE* file;
    uint64_t entryCount;
    uint64_t commentLength;
    uint64_t prefixLength;
    uint64_t entryIndex;
    uint64_t entryDirOffset;
    uint64_t entryValid;
    uint64_t endRecordOffset;
    uint64_t dirSize;
    uint64_t dirOffset;
    ZipEntryInfo entryInfo;
    uint64_t entryLocalOffset;
    ZipEntryState* openEntry;
    uint64_t fileSize;  // the archive file's length when it was opened
    ZipReadAhead readAhead;
};

ZipArchiveState* Zip_Open(const char* path);
int Zip_GetGlobalInfo(ZipArchiveState* zip, ZipGlobalInfo* info);
int Zip_FirstEntry(ZipArchiveState* zip);
int Zip_NextEntry(ZipArchiveState* zip);
// Any buffer may be null (with size 0); the name and the comment come back terminated.
int Zip_GetEntryInfo(ZipArchiveState* zip, ZipEntryInfo* info, char* name, uint64_t nameSize, void* extra,
                     uint64_t extraSize, char* comment, uint64_t commentSize);
int Zip_OpenEntry(ZipArchiveState* zip);
// Bytes placed (at most the member's recorded size in all), or a negative code or zlib result.
int64_t Zip_ReadEntry(ZipArchiveState* zip, void* buffer, uint32_t length);
int Zip_CloseEntry(ZipArchiveState* zip);
int Zip_Close(ZipArchiveState* zip);

int Zip_LocateEntry(ZipArchiveState* zip, const char* name, int mode);
// Mode 0 or 1: as strcmp; any other mode: ASCII letters compare without case.
int Zip_CompareNames(const char* name1, const char* name2, int mode);
int Zip_GetGlobalComment(ZipArchiveState* zip, char* buffer, uint64_t bufferSize);
int Zip_GetLocalExtraField(ZipArchiveState* zip, void* buffer, uint64_t bufferSize);
int Zip_GetPosition(ZipArchiveState* zip, uint64_t* offset);
int Zip_SetEntryOffset(ZipArchiveState* zip, uint64_t offset);
int64_t Zip_TellEntry(ZipArchiveState* zip);
int Zip_AtEntryEnd(ZipArchiveState* zip);
ZipArchiveState* Zip_Reopen(const char* path, ZipArchiveState* zip);

// Reads the current entry's member whole into data, for callers that keep members in memory.
// A recorded size above maxSize is refused before anything is read (ZIPREAD_TOO_LARGE), and
// memory grows with the bytes actually produced, not with the recorded size. 0 only when
// exactly the recorded number of bytes came out; a member that ends early gives
// ZIPREAD_IO_ERROR, a damaged deflate stream zlib's result. The entry is closed afterwards.
int Zip_ReadWholeEntry(ZipArchiveState* zip, uint64_t maxSize, std::vector<unsigned char>* data);

struct ZipArchiveCloser {
    void operator()(ZipArchiveState* zip) const { Zip_Close(zip); }
};
// Owns an archive handle: closes it on every path.
using ZipArchive = std::unique_ptr<ZipArchiveState, ZipArchiveCloser>;
