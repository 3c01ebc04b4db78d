// The zip records the benchmarks write their archives with: their archives are too large to
// script quickly, and the launch benchmark deflates its member as it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// value, little-endian, in `bytes` bytes.
inline void Put(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct ZipMemberRecord {
    std::string name;
    int method;  // 0 stored, 8 deflated
    uint32_t crc;
    uint64_t stored;  // bytes in the archive
    uint64_t size;    // uncompressed
    uint64_t offset;  // of the local header; central records only
};

// A local header (central false) or a central-directory record of one member, with its name.
inline void PutZipRecord(Bytes& out, const ZipMemberRecord& m, bool central) {
    Put(out, central ? 0x02014B50 : 0x04034B50, 4);
    if (central) Put(out, 20, 2);
    Put(out, 20, 2);
    Put(out, 0, 2);
    Put(out, m.method, 2);
    Put(out, 0x5A210000, 4);
    Put(out, m.crc, 4);
    Put(out, m.stored, 4);
    Put(out, m.size, 4);
    Put(out, m.name.size(), 2);
    Put(out, 0, 2);
    if (central) {
        Put(out, 0, 2);
        Put(out, 0, 2);
        Put(out, 0, 2);
        Put(out, 0, 4);
        Put(out, m.offset, 4);
    }
    out.insert(out.end(), m.name.begin(), m.name.end());
}

// The end of the central directory for `count` members.
inline void PutZipEnd(Bytes& out, uint64_t count, uint64_t directorySize, uint64_t directoryOffset) {
    Put(out, 0x06054B50, 4);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, count, 2);
    Put(out, count, 2);
    Put(out, directorySize, 4);
    Put(out, directoryOffset, 4);
    Put(out, 0, 2);
}
