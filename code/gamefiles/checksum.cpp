/*
 * Pads and hashes messages with MD4, then XORs the digest's four words into one 32-bit value. A
 * digest needs Md4Init, then Md4Update calls with pieces of any size, then Md4Final; the context
 * carries the running state, the bit count and the unfinished block between them. The block
 * checksums run that sequence on a context of their own. The package checksum gathers stored CRC
 * values through the zip reader and passes the list to BlockChecksum, so no member is extracted.
 */
#include "gamefiles/checksum.h"

#include <cstring>
#include <memory>
#include <new>

#include "gamefiles/zipreader.h"

namespace {

// n must stay within 1 to 31, because a shift by 32 is undefined; the round table uses 3 to 19.
uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

uint32_t LoadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void Md4Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; ++i) {
        x[i] = LoadLe32(block + 4 * i);
    }
    struct Round {
        uint32_t (*function)(uint32_t, uint32_t, uint32_t);
        uint32_t constant;
        int order[16];
        int shift[4];
    };
    static constexpr Round ROUNDS[3] = {
        {F, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {3, 7, 11, 19}},
        {G, 0x5A827999u, {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}, {3, 5, 9, 13}},
        {H, 0x6ED9EBA1u, {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}, {3, 9, 11, 15}},
    };
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (const Round& round : ROUNDS) {
        for (int i = 0; i < 16; ++i) {
            // Only one register gets a new value per step and the others move along by one name.
            // Sixteen steps are four full turns, so each round starts with the names back in
            // place.
            const uint32_t t = a + round.function(b, c, d) + x[round.order[i]] + round.constant;
            a = d;
            d = c;
            c = b;
            b = Rotate(t, round.shift[i % 4]);
        }
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

uint32_t FoldDigest(const unsigned char digest[16]) {
    return LoadLe32(digest) ^ LoadLe32(digest + 4) ^ LoadLe32(digest + 8) ^ LoadLe32(digest + 12);
}

}  // namespace

void Md4Init(Md4Context* context) {
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->count[0] = context->count[1] = 0;
}

void Md4Update(Md4Context* context, const void* bytes, uint32_t length) {
    const unsigned char* input = static_cast<const unsigned char*>(bytes);
    // The count is in bits, so the bytes waiting in the buffer follow from it: after 70 bytes it
    // is 560, and 560 / 8 mod 64 gives 6.
    uint32_t index = (context->count[0] >> 3) & 0x3F;
    const uint32_t bits = length << 3;
    context->count[0] += bits;
    if (context->count[0] < bits) {
        context->count[1]++;
    }
    // These are the top three bits of length, which the shift by 3 above pushed out of the low
    // word.
    context->count[1] += length >> 29;

    const uint32_t partLength = 64 - index;
    uint32_t i = 0;
    if (length >= partLength) {
        std::memcpy(context->buffer + index, input, partLength);
        Md4Transform(context->state, context->buffer);
        for (i = partLength; i + 63 < length; i += 64) {
            Md4Transform(context->state, input + i);
        }
        // The whole blocks are consumed, so the tail goes to the start of the buffer.
        index = 0;
    }
    std::memcpy(context->buffer + index, input + i, length - i);
}

void Md4Final(unsigned char digest[16], Md4Context* context) {
    static const unsigned char PADDING[64] = {0x80};
    unsigned char bits[8];
    // The length is saved before padding, since Md4Update counts the padding too.
    StoreLe32(bits, context->count[0]);
    StoreLe32(bits + 4, context->count[1]);
    const uint32_t index = (context->count[0] >> 3) & 0x3F;
    // Padding ends 8 bytes short of a block, leaving room for the length, and is at least one
    // byte: index 3 takes 53, index 56 takes 64 and spills into another block.
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    Md4Update(context, PADDING, padLength);
    Md4Update(context, bits, 8);
    for (size_t i = 0; i < 4; ++i) {
        StoreLe32(digest + 4 * i, context->state[i]);
    }
    // The context needs Md4Init before it can be used again.
    std::memset(context, 0, sizeof *context);
}

uint32_t BlockChecksum(const void* bytes, int32_t length) {
    Md4Context context;
    unsigned char digest[16];
    Md4Init(&context);
    // A zero or negative length gives the checksum of the empty message, and bytes is not read.
    if (length > 0) {
        Md4Update(&context, bytes, static_cast<uint32_t>(length));
    }
    Md4Final(digest, &context);
    return FoldDigest(digest);
}

uint32_t BlockChecksumKeyed(const void* bytes, int32_t length, uint32_t value) {
    Md4Context context;
    unsigned char digest[16];
    unsigned char prefix[4];
    // A fixed byte order keeps the result the same on any host.
    StoreLe32(prefix, value);
    Md4Init(&context);
    Md4Update(&context, prefix, sizeof prefix);
    if (length > 0) {
        Md4Update(&context, bytes, static_cast<uint32_t>(length));
    }
    Md4Final(digest, &context);
    return FoldDigest(digest);
}

uint32_t ComputePackageChecksum(const char* path) {
    ZipArchive zip(Zip_Open(path));
    ZipGlobalInfo global;
    if (Zip_GetGlobalInfo(zip.get(), &global) != ZIPREAD_OK) {
        return 0;
    }
    // 16-bit entry counts keep the list at 256 KiB at most.
    std::unique_ptr<unsigned char[]> crcs(new (std::nothrow) unsigned char[4 * global.entryCount + 4]);
    if (!crcs) {
        return 0;
    }
    uint64_t listed = 0;
    Zip_FirstEntry(zip.get());
    for (uint64_t j = 0; j < global.entryCount; ++j) {
        ZipEntryInfo info;
        char name[256];
        if (Zip_GetEntryInfo(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) != ZIPREAD_OK) {
            break;
        }
        if (info.uncompressedSize != 0) {
            // Only non-empty members advance listed, so the values lie without gaps, in the order
            // the entries are visited; a different order changes the checksum.
            StoreLe32(crcs.get() + 4 * listed++, static_cast<uint32_t>(info.crc32));
        }
        Zip_NextEntry(zip.get());
    }
    zip.reset();
    return BlockChecksum(crcs.get(), static_cast<int32_t>(4 * listed));
}
