/*
 * Reads zip archives through the scrambled-file table: it finds the end record, walks the central
 * directory and unpacks one entry at a time. The archive state holds a current entry, set by the
 * first, next, locate and set-offset calls, and at most one open entry, whose data is stored or
 * deflated. Directory records come from a read-ahead buffer, while entry data is read in chunks
 * from the same file handle, so the data reader checks the file position before each chunk. Stored
 * offsets exclude whatever precedes the archive in the file, and prefixLength is added wherever
 * the file is positioned.
 */
#include "gamefiles/zipreader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "gamefiles/scrambledfile.h"

namespace {

using Files = ScrambledFileTable;

// The signatures are written as little-endian values: the file holds the bytes 50 4B 05 06 for the
// first one.
constexpr uint64_t ZIP_END_RECORD_SIGNATURE = 0x06054B50;
constexpr uint64_t ZIP_DIR_RECORD_SIGNATURE = 0x02014B50;
constexpr uint64_t ZIP_LOCAL_HEADER_SIGNATURE = 0x04034B50;
constexpr uint64_t ZIP_DIR_RECORD_SIZE = 46;
constexpr uint64_t ZIP_LOCAL_HEADER_SIZE = 30;
constexpr uint64_t ZIP_END_RECORD_SIZE = 22;
constexpr uint64_t ZIP_END_SEARCH_WINDOW = 0xFFFF;
// One search step of 1024 bytes plus 4 of overlap with the step before. The search loop relies on
// this sum.
constexpr uint64_t ZIP_END_SEARCH_READ = 1028;
constexpr uint64_t ZIP_FLAG_DATA_DESCRIPTOR = 0x8;

// Starts at the highest byte and shifts downwards, so the bytes 34 12 give 0x1234 whatever the
// byte order of the machine. At most eight bytes fit the result.
uint64_t LoadLe(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = count; i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Asks for one item of two bytes, so a file that ends between them counts as a failed read and
// leaves value unset.
bool Zip_ReadU16(FILE* file, uint64_t* value) {
    unsigned char b[2];
    if (Files::Read(b, sizeof b, 1, file) != 1) {
        return false;
    }
    *value = LoadLe(b, 2);
    return true;
}

bool Zip_ReadU32(FILE* file, uint64_t* value) {
    unsigned char b[4];
    if (Files::Read(b, sizeof b, 1, file) != 1) {
        return false;
    }
    *value = LoadLe(b, 4);
    return true;
}

// An offset too large for a signed 64-bit value turns negative here, and the seek is then refused.
bool SeekTo(FILE* file, uint64_t offset) { return Files::Seek(file, static_cast<int64_t>(offset), SEEK_SET) == 0; }

// Offset of the end record's signature nearest the end of the file, or 0 when there is none;
// the file's length goes to size.
uint64_t Zip_FindEndOfCentralDir(FILE* file, uint64_t* fileSize) {
    if (Files::Seek(file, 0, SEEK_END) != 0) {
        return 0;
    }
    const int64_t end = Files::Tell(file);
    if (end < 0) {
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(end);
    *fileSize = size;
    // Searches at most the last 65535 bytes. A file of 4 bytes or fewer never enters the loop.
    const uint64_t maxBack = std::min(size, ZIP_END_SEARCH_WINDOW);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[ZIP_END_SEARCH_READ]);
    if (!buffer) {
        return 0;
    }
    uint64_t found = 0;
    uint64_t back = 4;
    while (back < maxBack) {
        // Steps backwards through the file. With 5000 bytes the first read covers 3972 to 4999 and
        // the second 2948 to 3975; the four shared bytes let a signature that crosses 3972 be seen
        // whole.
        back = std::min(back + 1024, maxBack);
        const uint64_t readPos = size - back;
        const uint64_t readSize = std::min(back, ZIP_END_SEARCH_READ);
        if (!SeekTo(file, readPos) || Files::Read(buffer.get(), readSize, 1, file) != 1) {
            break;
        }
        // Runs from the last position with four bytes left down to 0, so the match nearest the end
        // wins. After entering the loop readSize is at least 5, and the subtraction cannot wrap.
        for (uint64_t i = readSize - 3; i-- > 0;) {
            if (LoadLe(&buffer[i], 4) == ZIP_END_RECORD_SIGNATURE) {
                found = readPos + i;
                break;
            }
        }
        if (found != 0) {
            break;
        }
    }
    return found;
}

// The bytes [offset, offset + length) of the archive file (absolute offsets), from the read
// ahead. When they are not all there it is refilled from offset, with as much as
// ZIP_READ_AHEAD_MAX allows up to the end of the file, so that a walk over the directory moves
// the file only once per refill. Null when the file ends before them or a read fails.
const unsigned char* ReadAhead(ZipArchiveState* zip, uint64_t offset, uint64_t length) {
    ZipReadAhead& ahead = zip->readAhead;
    // Written with differences so that no sum can overflow; the length test must precede
    // ahead.size - length. With start 1000 and size 500, a request for 100 bytes at 1400 is served
    // from the buffer, and one for 101 causes a refill. The pointer returned is good only until
    // the next call, which may overwrite or replace the buffer.
    if (offset >= ahead.start && length <= ahead.size && offset - ahead.start <= ahead.size - length) {
        return ahead.bytes.get() + (offset - ahead.start);
    }
    if (length == 0 || offset > zip->fileSize || length > zip->fileSize - offset) {
        return nullptr;
    }
    // Never less than the request, even if that exceeds the usual maximum, and never past the end
    // of the file.
    const uint64_t size = std::max(length, std::min(ZIP_READ_AHEAD_MAX, zip->fileSize - offset));
    // Marks the buffer empty first, so that after a failed allocation or read no later call takes
    // stale bytes for valid ones.
    ahead.size = 0;
    if (size > ahead.capacity) {
        ahead.bytes.reset(new (std::nothrow) unsigned char[size]);
        // A failed allocation has already released the old buffer, so the capacity must drop to 0
        // as well.
        ahead.capacity = ahead.bytes ? size : 0;
        if (!ahead.bytes) {
            return nullptr;
        }
    }
    if (!SeekTo(zip->file, offset) || Files::Read(ahead.bytes.get(), size, 1, zip->file) != 1) {
        return nullptr;
    }
    ahead.start = offset;
    ahead.size = size;
    return ahead.bytes.get();
}

// Copies up to size - 1 bytes of a field of length bytes at offset and terminates them; a field
// that runs past the end of the file comes back empty.
bool CopyField(ZipArchiveState* zip, uint64_t offset, uint64_t length, char* buffer, uint64_t size) {
    // A part the caller did not ask for counts as success and reads nothing.
    if (!buffer || size == 0) {
        return true;
    }
    // Leaves room for the terminator: a 10-byte name in a buffer of 5 gives 4 characters and a
    // NUL, and the cut is not reported as an error.
    const uint64_t copy = std::min(length, size - 1);
    const unsigned char* bytes = copy > 0 ? ReadAhead(zip, offset, copy) : nullptr;
    if (copy > 0 && !bytes) {
        buffer[0] = '\0';
        return false;
    }
    if (copy > 0) {
        std::memcpy(buffer, bytes, copy);
    }
    buffer[copy] = '\0';
    return true;
}

// Reads the central-directory record at dirOffset; info and localOffset are filled only on 0.
// Only the parts asked for are read: a part that is skipped may run past the end of the file.
int Zip_ReadEntryHeader(ZipArchiveState* zip, uint64_t dirOffset, ZipEntryInfo* info, uint64_t* localOffset, char* name,
                        uint64_t nameSize, void* extra, uint64_t extraSize, char* comment, uint64_t commentSize) {
    if (!zip) {
        return ZIPREAD_PARAM_ERROR;
    }
    // The texts come back terminated also when the record cannot be read.
    if (name && nameSize > 0) {
        name[0] = '\0';
    }
    if (comment && commentSize > 0) {
        comment[0] = '\0';
    }
    const uint64_t at = zip->prefixLength + dirOffset;
    // The offset may come from a caller through Zip_SetEntryOffset, so a sum that wraps around is
    // caught here.
    const unsigned char* signature = at >= dirOffset ? ReadAhead(zip, at, 4) : nullptr;
    if (!signature) {
        return ZIPREAD_IO_ERROR;
    }
    // A wrong signature counts before a short record: an end record where the directory
    // should start is a bad archive, though fewer than 46 bytes follow it.
    if (LoadLe(signature, 4) != ZIP_DIR_RECORD_SIGNATURE) {
        return ZIPREAD_BAD_ARCHIVE;
    }
    const unsigned char* r = ReadAhead(zip, at, ZIP_DIR_RECORD_SIZE);
    if (!r) {
        return ZIPREAD_IO_ERROR;
    }
    // Filled locally, so that a later failure leaves the caller's info, or the cached entry, as it
    // was.
    ZipEntryInfo record{};
    record.versionMadeBy = LoadLe(r + 4, 2);
    record.versionNeeded = LoadLe(r + 6, 2);
    record.flags = LoadLe(r + 8, 2);
    record.method = LoadLe(r + 10, 2);
    record.dosDateTime = LoadLe(r + 12, 4);
    record.crc32 = LoadLe(r + 16, 4);
    record.compressedSize = LoadLe(r + 20, 4);
    record.uncompressedSize = LoadLe(r + 24, 4);
    record.nameLength = LoadLe(r + 28, 2);
    record.extraLength = LoadLe(r + 30, 2);
    record.commentLength = LoadLe(r + 32, 2);
    record.diskNumberStart = LoadLe(r + 34, 2);
    record.internalAttributes = LoadLe(r + 36, 2);
    record.externalAttributes = LoadLe(r + 38, 4);
    const uint64_t headerOffset = LoadLe(r + 42, 4);
    // DOS packing, from the low bits: seconds in steps of two, minutes, hours, day, month, years
    // since 1980. A seconds field of 29 means 58, and a year field of 44 means 2024. Months come
    // out counted from 0, so March is 2; a month field of 0 wraps to 4294967295.
    const uint64_t d = record.dosDateTime;
    record.date.second = static_cast<uint32_t>(2 * (d & 0x1F));
    record.date.minute = static_cast<uint32_t>((d >> 5) & 0x3F);
    record.date.hour = static_cast<uint32_t>((d >> 11) & 0x1F);
    record.date.day = static_cast<uint32_t>((d >> 16) & 0x1F);
    record.date.month = static_cast<uint32_t>(((d >> 21) & 0x0F) - 1);
    record.date.year = static_cast<uint32_t>(((d >> 25) & 0x7F) + 1980);

    // The three parts follow the fixed record back to back. Their places come from the recorded
    // lengths and not from the amounts copied, so a short name buffer does not shift the extra
    // field or the comment.
    const uint64_t nameAt = at + ZIP_DIR_RECORD_SIZE;
    const uint64_t extraAt = nameAt + record.nameLength;
    const uint64_t commentAt = extraAt + record.extraLength;
    bool ok = CopyField(zip, nameAt, record.nameLength, name, nameSize);
    if (ok && extra && extraSize > 0) {
        // The extra field is binary: it is cut to the buffer but gets no terminator.
        const uint64_t copy = std::min(record.extraLength, extraSize);
        const unsigned char* bytes = copy > 0 ? ReadAhead(zip, extraAt, copy) : nullptr;
        ok = copy == 0 || bytes;
        if (bytes) {
            std::memcpy(extra, bytes, copy);
        }
    }
    ok = ok && CopyField(zip, commentAt, record.commentLength, comment, commentSize);
    if (!ok) {
        return ZIPREAD_IO_ERROR;
    }
    if (info) {
        *info = record;
    }
    if (localOffset) {
        *localOffset = headerOffset;
    }
    return ZIPREAD_OK;
}

// Loads the record at entryDirOffset into the state. On failure entryInfo keeps its former
// contents, and entryValid = 0 is what stops Zip_OpenEntry, Zip_NextEntry and Zip_LocateEntry from
// using them.
int ReadCurrentRecord(ZipArchiveState* zip) {
    const int result = Zip_ReadEntryHeader(zip, zip->entryDirOffset, &zip->entryInfo, &zip->entryLocalOffset, nullptr,
                                           0, nullptr, 0, nullptr, 0);
    zip->entryValid = result == ZIPREAD_OK ? 1 : 0;
    return result;
}

}  // namespace

// Reads only the end record. No directory record is loaded, so a caller goes to an entry, usually
// with Zip_FirstEntry, before opening one.
ZipArchiveState* Zip_Open(const char* path) {
    FILE* file = Files::Open(path, "rb");
    if (!file) {
        return nullptr;
    }
    uint64_t fileSize = 0;
    const uint64_t endRecordOffset = Zip_FindEndOfCentralDir(file, &fileSize);
    uint64_t signature = 0, disk = 0, dirDisk = 0, entriesHere = 0, entriesAll = 0;
    uint64_t dirSize = 0, dirOffset = 0, commentLength = 0;
    bool ok = endRecordOffset != 0 && SeekTo(file, endRecordOffset) && Zip_ReadU32(file, &signature) &&
              Zip_ReadU16(file, &disk) && Zip_ReadU16(file, &dirDisk) && Zip_ReadU16(file, &entriesHere) &&
              Zip_ReadU16(file, &entriesAll) && Zip_ReadU32(file, &dirSize) && Zip_ReadU32(file, &dirOffset) &&
              Zip_ReadU16(file, &commentLength);
    // Archives split over several disks are refused. The last test keeps the prefix length below
    // from wrapping; the sum of two 32-bit values cannot overflow in 64 bits.
    ok = ok && disk == 0 && dirDisk == 0 && entriesHere == entriesAll && endRecordOffset >= dirOffset + dirSize;
    ZipArchiveState* zip = ok ? new (std::nothrow) ZipArchiveState{} : nullptr;
    if (!zip) {
        Files::Close(file);
        return nullptr;
    }
    zip->file = file;
    zip->entryCount = entriesHere;
    zip->commentLength = commentLength;
    // The directory ends where the end record starts, so any surplus lies in front of the archive.
    // With the end record at 10500, the directory at 9000 and its size 1000, the prefix is 500
    // bytes.
    zip->prefixLength = endRecordOffset - (dirOffset + dirSize);
    zip->endRecordOffset = endRecordOffset;
    zip->dirSize = dirSize;
    zip->dirOffset = dirOffset;
    zip->fileSize = fileSize;
    return zip;
}

int Zip_GetGlobalInfo(ZipArchiveState* zip, ZipGlobalInfo* info) {
    if (!zip || !info) {
        return ZIPREAD_PARAM_ERROR;
    }
    info->entryCount = zip->entryCount;
    info->commentLength = zip->commentLength;
    return ZIPREAD_OK;
}

// Does not look at entryCount: in an archive without entries the end record stands where the
// directory would start, and the result is ZIPREAD_BAD_ARCHIVE.
int Zip_FirstEntry(ZipArchiveState* zip) {
    if (!zip) {
        return ZIPREAD_PARAM_ERROR;
    }
    zip->entryIndex = 0;
    zip->entryDirOffset = zip->dirOffset;
    return ReadCurrentRecord(zip);
}

int Zip_NextEntry(ZipArchiveState* zip) {
    if (!zip) {
        return ZIPREAD_PARAM_ERROR;
    }
    // With three entries, index 2 is the last. At the end of the list the current entry stays as
    // it is, so it can still be opened.
    if (!zip->entryValid || zip->entryIndex + 1 >= zip->entryCount) {
        return ZIPREAD_END_OF_LIST;
    }
    const ZipEntryInfo& e = zip->entryInfo;
    zip->entryIndex += 1;
    // Uses the lengths of the present record, so it must run before ReadCurrentRecord replaces
    // them. A record at 200 with a 10-byte name and nothing else is followed by one at 256.
    zip->entryDirOffset += ZIP_DIR_RECORD_SIZE + e.nameLength + e.extraLength + e.commentLength;
    return ReadCurrentRecord(zip);
}

// Reads the record again, since the state does not keep the name, extra field or comment. The
// current entry does not change.
int Zip_GetEntryInfo(ZipArchiveState* zip, ZipEntryInfo* info, char* name, uint64_t nameSize, void* extra,
                     uint64_t extraSize, char* comment, uint64_t commentSize) {
    if (!zip) {
        return ZIPREAD_PARAM_ERROR;
    }
    return Zip_ReadEntryHeader(zip, zip->entryDirOffset, info, nullptr, name, nameSize, extra, extraSize, comment,
                               commentSize);
}

int Zip_OpenEntry(ZipArchiveState* zip) {
    if (!zip || !zip->entryValid) {
        return ZIPREAD_PARAM_ERROR;
    }
    // There is one open entry per archive state; opening another ends the first and discards its
    // read position.
    if (zip->openEntry) {
        Zip_CloseEntry(zip);
    }
    const ZipEntryInfo& e = zip->entryInfo;
    FILE* file = zip->file;
    uint64_t signature = 0, version = 0, flags = 0, method = 0, dosDateTime = 0;
    uint64_t crc = 0, compressedSize = 0, uncompressedSize = 0, nameLength = 0, extraLength = 0;
    // The reads must stay in the order of the header's fields, because each one moves the file to
    // the next.
    bool ok = SeekTo(file, zip->prefixLength + zip->entryLocalOffset) && Zip_ReadU32(file, &signature) &&
              Zip_ReadU16(file, &version) && Zip_ReadU16(file, &flags) && Zip_ReadU16(file, &method) &&
              Zip_ReadU32(file, &dosDateTime) && Zip_ReadU32(file, &crc) && Zip_ReadU32(file, &compressedSize) &&
              Zip_ReadU32(file, &uncompressedSize) && Zip_ReadU16(file, &nameLength) && Zip_ReadU16(file, &extraLength);
    // The local header must agree with the directory record, and only stored (0) and deflated (8)
    // data can be read.
    ok = ok && signature == ZIP_LOCAL_HEADER_SIGNATURE && method == e.method && (e.method == 0 || e.method == 8) &&
         nameLength == e.nameLength;
    // With this flag the writer put checksum and sizes after the data, so the local header need
    // not hold them. The directory's values are the ones used in either case.
    if (ok && !(flags & ZIP_FLAG_DATA_DESCRIPTOR)) {
        ok = crc == e.crc32 && compressedSize == e.compressedSize && uncompressedSize == e.uncompressedSize;
    }
    if (!ok) {
        return ZIPREAD_BAD_ARCHIVE;
    }
    ZipEntryState* entry = new (std::nothrow) ZipEntryState{};
    if (!entry) {
        return ZIPREAD_NO_MEMORY;
    }
    entry->inputBuffer = new (std::nothrow) unsigned char[ZIP_INPUT_BUFFER_SIZE];
    if (!entry->inputBuffer) {
        delete entry;
        return ZIPREAD_NO_MEMORY;
    }
    // Offsets without the prefix. A local header at 500 with a 10-byte name puts the extra field
    // at 540; 20 bytes of it put the data at 560. The extra length must be the local one, as the
    // directory's copy may differ.
    const uint64_t localName = zip->entryLocalOffset + ZIP_LOCAL_HEADER_SIZE + nameLength;
    entry->localExtraOffset = localName;
    entry->localExtraLength = static_cast<uint32_t>(extraLength);
    entry->localExtraRead = 0;
    entry->compressedLeft = e.compressedSize;
    entry->uncompressedLeft = e.uncompressedSize;
    entry->fileOffset = localName + extraLength;
    entry->file = file;
    entry->method = e.method;
    entry->prefixLength = zip->prefixLength;
    if (entry->method == 8) {
        // Raw deflate: no zlib header or trailer. A failed initialisation shows at the first read.
        entry->inflating = inflateInit2(&entry->stream, -MAX_WBITS) == Z_OK ? 1 : 0;
    }
    // Attached only once complete, so the failure returns above leave the archive without an open
    // entry.
    zip->openEntry = entry;
    return ZIPREAD_OK;
}

// Fills the buffer as far as the entry's data goes and returns the number of bytes, 0 at its end,
// or a negative code. An error replaces the count, even when earlier rounds of the same call have
// placed bytes.
int64_t Zip_ReadEntry(ZipArchiveState* zip, void* buffer, uint32_t length) {
    if (!zip || !zip->openEntry) {
        return ZIPREAD_PARAM_ERROR;
    }
    if (length == 0) {
        return 0;
    }
    ZipEntryState* entry = zip->openEntry;
    z_stream& stream = entry->stream;
    stream.next_out = static_cast<Bytef*>(buffer);
    // Capping the output at the bytes still expected keeps data that unpacks to more than its
    // recorded size from being delivered.
    stream.avail_out = static_cast<uInt>(std::min<uint64_t>(length, entry->uncompressedLeft));
    int64_t placed = 0;
    while (stream.avail_out > 0) {
        if (stream.avail_in == 0 && entry->compressedLeft > 0) {
            const uint64_t chunk = std::min<uint64_t>(entry->compressedLeft, ZIP_INPUT_BUFFER_SIZE);
            // Chunks follow each other in the file: one seek before the first, unless some
            // other operation on this handle has moved the file in between.
            const uint64_t at = entry->prefixLength + entry->fileOffset;
            if (Files::Tell(entry->file) != static_cast<int64_t>(at) && !SeekTo(entry->file, at)) {
                return ZIPREAD_IO_ERROR;
            }
            if (Files::Read(entry->inputBuffer, chunk, 1, entry->file) != 1) {
                return ZIPREAD_IO_ERROR;
            }
            // Advanced only after a complete read, so a failed chunk is not skipped by the next
            // call.
            entry->fileOffset += chunk;
            entry->compressedLeft -= chunk;
            stream.next_in = entry->inputBuffer;
            stream.avail_in = static_cast<uInt>(chunk);
        }
        if (entry->method == 0) {
            const uInt n = std::min(stream.avail_in, stream.avail_out);
            // Without input next_in may still be null, which memcpy does not allow even for zero
            // bytes.
            if (n > 0) {
                std::memcpy(stream.next_out, stream.next_in, n);
            }
            stream.next_in += n;
            stream.avail_in -= n;
            stream.next_out += n;
            stream.avail_out -= n;
            // inflate keeps this total for deflated data; stored data must do it by hand, because
            // Zip_TellEntry reports it.
            stream.total_out += n;
            entry->uncompressedLeft -= n;
            placed += n;
            // The input can run out before the expected size: with 60 stored bytes and 100
            // expected, this returns 60. Without it the loop would never end.
            if (stream.avail_in == 0 && entry->compressedLeft == 0) {
                return placed;
            }
        } else {
            if (!entry->inflating) {
                return Z_STREAM_ERROR;
            }
            // The difference gives this round's output and stays right even where uLong has 32
            // bits and the total wraps.
            const uLong before = stream.total_out;
            const int result = inflate(&stream, Z_SYNC_FLUSH);
            const uint64_t produced = stream.total_out - before;
            entry->uncompressedLeft -= produced;
            placed += static_cast<int64_t>(produced);
            // The stream may end before the recorded size is reached; the count is then short, and
            // further calls return 0.
            if (result == Z_STREAM_END) {
                return placed;
            }
            // Input that is used up before the stream ends also lands here: inflate can make no
            // progress and reports Z_BUF_ERROR, which ends the loop.
            if (result != Z_OK) {
                // Raw inflate never asks for a dictionary; a positive code must not pass for a count.
                return result > 0 ? Z_DATA_ERROR : result;
            }
        }
    }
    return placed;
}

int Zip_CloseEntry(ZipArchiveState* zip) {
    if (!zip || !zip->openEntry) {
        return ZIPREAD_PARAM_ERROR;
    }
    ZipEntryState* entry = zip->openEntry;
    delete[] entry->inputBuffer;
    // inflateEnd belongs only to a stream whose initialisation succeeded; stored entries never had
    // one.
    if (entry->inflating) {
        inflateEnd(&entry->stream);
    }
    delete entry;
    zip->openEntry = nullptr;
    return ZIPREAD_OK;
}

int Zip_Close(ZipArchiveState* zip) {
    if (!zip) {
        return ZIPREAD_PARAM_ERROR;
    }
    // The open entry goes first, since only the archive state points to it. It shares the file
    // handle, which is closed once, below.
    if (zip->openEntry) {
        Zip_CloseEntry(zip);
    }
    Files::Close(zip->file);
    delete zip;
    return ZIPREAD_OK;
}

int Zip_LocateEntry(ZipArchiveState* zip, const char* name, int mode) {
    // Limits the name to fewer than ZIP_MAX_NAME characters, and reads no further than that to
    // find out.
    if (!zip || !name || strnlen(name, ZIP_MAX_NAME) >= ZIP_MAX_NAME) {
        return ZIPREAD_PARAM_ERROR;
    }
    if (!zip->entryValid) {
        return ZIPREAD_END_OF_LIST;
    }
    // The search moves the current entry, so its position is saved for a search that finds
    // nothing.
    const uint64_t savedIndex = zip->entryIndex;
    const uint64_t savedDirOffset = zip->entryDirOffset;
    const ZipEntryInfo savedInfo = zip->entryInfo;
    const uint64_t savedLocalOffset = zip->entryLocalOffset;

    int result = Zip_FirstEntry(zip);
    while (result == ZIPREAD_OK) {
        // A longer stored name is cut to ZIP_MAX_NAME characters, which is still more than an
        // accepted name has, so cutting cannot produce a match.
        char current[ZIP_MAX_NAME + 1];
        result = Zip_GetEntryInfo(zip, nullptr, current, sizeof current, nullptr, 0, nullptr, 0);
        if (result != ZIPREAD_OK) {
            break;
        }
        if (Zip_CompareNames(current, name, mode) == 0) {
            // The entry found stays current, ready for Zip_OpenEntry.
            return ZIPREAD_OK;
        }
        result = Zip_NextEntry(zip);
    }
    // Puts the former entry back. It was valid on entry to the function, but a failed read during
    // the walk may have cleared the mark. The result is ZIPREAD_END_OF_LIST when no name matched,
    // otherwise the read error.
    zip->entryIndex = savedIndex;
    zip->entryDirOffset = savedDirOffset;
    zip->entryInfo = savedInfo;
    zip->entryLocalOffset = savedLocalOffset;
    zip->entryValid = 1;
    return result;
}

// Modes 0 and 1 compare exactly; any other value ignores the case of ASCII letters, whatever the
// locale. In that mode a name that is the start of the other sorts first, so "AB" against "abc"
// gives -1.
int Zip_CompareNames(const char* name1, const char* name2, int mode) {
    if (mode == 0 || mode == 1) {
        return std::strcmp(name1, name2);
    }
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (;; ++name1, ++name2) {
        // Signed on every platform, so bytes from 0x80 up sort before ASCII characters: 0xE9
        // counts as -23.
        const signed char c1 = static_cast<signed char>(fold(*name1));
        const signed char c2 = static_cast<signed char>(fold(*name2));
        if (c1 == 0 || c2 == 0) {
            return c1 == c2 ? 0 : c1 == 0 ? -1 : 1;
        }
        if (c1 != c2) {
            return c1 < c2 ? -1 : 1;
        }
    }
}

int Zip_GetGlobalComment(ZipArchiveState* zip, char* buffer, uint64_t bufferSize) {
    if (!zip || (!buffer && bufferSize > 0)) {
        return ZIPREAD_PARAM_ERROR;
    }
    const uint64_t copy = std::min(bufferSize, zip->commentLength);
    if (!SeekTo(zip->file, zip->endRecordOffset + ZIP_END_RECORD_SIZE)) {
        return ZIPREAD_IO_ERROR;
    }
    if (copy > 0 && Files::Read(buffer, copy, 1, zip->file) != 1) {
        return ZIPREAD_IO_ERROR;
    }
    // Terminated only if there is room: a 10-byte comment fills a buffer of 10 without a NUL,
    // while a buffer of 11 gets one. Here bufferSize is above 0, so the first check has ruled out
    // a null buffer.
    if (bufferSize > zip->commentLength) {
        buffer[copy] = '\0';
    }
    return static_cast<int>(copy);
}

int Zip_GetLocalExtraField(ZipArchiveState* zip, void* buffer, uint64_t bufferSize) {
    if (!zip || !zip->openEntry) {
        return ZIPREAD_PARAM_ERROR;
    }
    ZipEntryState* entry = zip->openEntry;
    // Successive calls continue where the last one stopped. With a null buffer the call only
    // reports how many bytes are left.
    const uint64_t left = entry->localExtraLength - entry->localExtraRead;
    if (!buffer) {
        return static_cast<int>(left);
    }
    const uint64_t copy = std::min(bufferSize, left);
    if (copy == 0) {
        return 0;
    }
    // This moves the file away from the entry's data; Zip_ReadEntry notices and seeks back before
    // its next chunk.
    if (!SeekTo(entry->file, entry->prefixLength + entry->localExtraOffset + entry->localExtraRead) ||
        Files::Read(buffer, copy, 1, entry->file) != 1) {
        return ZIPREAD_IO_ERROR;
    }
    entry->localExtraRead += copy;
    return static_cast<int>(copy);
}

int Zip_GetPosition(ZipArchiveState* zip, uint64_t* offset) {
    if (!zip || !offset) {
        return ZIPREAD_PARAM_ERROR;
    }
    *offset = zip->entryDirOffset;
    return ZIPREAD_OK;
}

int Zip_SetEntryOffset(ZipArchiveState* zip, uint64_t offset) {
    if (!zip) {
        return ZIPREAD_PARAM_ERROR;
    }
    // Takes an offset as Zip_GetPosition gives it, without the prefix. The record is read again so
    // that the cached entry belongs to the new offset.
    zip->entryDirOffset = offset;
    ReadCurrentRecord(zip);
    return ZIPREAD_OK;
}

int64_t Zip_TellEntry(ZipArchiveState* zip) {
    if (!zip || !zip->openEntry) {
        return ZIPREAD_PARAM_ERROR;
    }
    // Counts unpacked bytes delivered so far, not the position in the file.
    return static_cast<int64_t>(zip->openEntry->stream.total_out);
}

int Zip_AtEntryEnd(ZipArchiveState* zip) {
    if (!zip || !zip->openEntry) {
        return ZIPREAD_PARAM_ERROR;
    }
    // Judged by the size in the directory record, so an empty entry is at its end as soon as it is
    // opened.
    return zip->openEntry->uncompressedLeft == 0 ? 1 : 0;
}

// Makes a second state with its own file handle, so that the two can be positioned independently.
// The directory values are taken over without being read again, so path must name the same
// archive. The caller closes both.
ZipArchiveState* Zip_Reopen(const char* path, ZipArchiveState* zip) {
    if (!zip) {
        return nullptr;
    }
    FILE* file = Files::Open(path, "rb");
    if (!file) {
        return nullptr;
    }
    ZipArchiveState* copy = new (std::nothrow) ZipArchiveState(*zip);
    if (!copy) {
        Files::Close(file);
        return nullptr;
    }
    copy->file = file;
    // The open entry belongs to the original; keeping the pointer would make both states free it.
    copy->openEntry = nullptr;
    return copy;
}

int Zip_ReadWholeEntry(ZipArchiveState* zip, uint64_t maxSize, std::vector<unsigned char>* data) {
    if (!zip || !data || !zip->entryValid) {
        return ZIPREAD_PARAM_ERROR;
    }
    const uint64_t expected = zip->entryInfo.uncompressedSize;
    // Refused before the entry is opened or memory is taken for it.
    if (expected > maxSize) {
        return ZIPREAD_TOO_LARGE;
    }
    const int opened = Zip_OpenEntry(zip);
    if (opened != ZIPREAD_OK) {
        return opened;
    }
    // The recorded size is only trusted as an upper bound: the buffer doubles as bytes arrive.
    int64_t result = ZIPREAD_OK;
    uint64_t have = 0;
    data->clear();
    try {
        while (have < expected) {
            // With B for ZIP_INPUT_BUFFER_SIZE, the buffer grows to B, 2B, 4B and so on, up to the
            // expected size. The limit of 1 << 30 keeps a step within the 32-bit length that
            // Zip_ReadEntry takes.
            const uint64_t step =
                std::min<uint64_t>({expected - have, std::max<uint64_t>(have, ZIP_INPUT_BUFFER_SIZE), 1u << 30});
            data->resize(have + step);
            const int64_t n = Zip_ReadEntry(zip, data->data() + have, static_cast<uint32_t>(step));
            if (n < 0) {
                result = n;
                break;
            }
            have += static_cast<uint64_t>(n);
            // A short count means the data has ended; the comparison at the end of the function
            // then reports it.
            if (static_cast<uint64_t>(n) < step) {
                break;
            }
        }
        data->resize(have);
    } catch (const std::bad_alloc&) {
        result = ZIPREAD_NO_MEMORY;
        data->clear();
    }
    // Reached after success, a read error and a failed allocation alike, so the entry never stays
    // open. An empty entry skips the loop and returns ZIPREAD_OK with no data.
    Zip_CloseEntry(zip);
    if (result != ZIPREAD_OK) {
        return static_cast<int>(result);
    }
    return have == expected ? ZIPREAD_OK : ZIPREAD_IO_ERROR;
}
