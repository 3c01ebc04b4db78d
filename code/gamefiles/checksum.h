// MD4 (RFC 1320), the 32-bit block checksum folded from it, and the package checksum: the
// block checksum of the CRC-32 values that a package's central directory records for its
// non-empty members. The transfer manager and the installed-file check compare it with the
// manifest's "chksum".
#pragma once

#include <cstdint>

struct Md4Context {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

void Md4Init(Md4Context* context);
void Md4Update(Md4Context* context, const void* bytes, uint32_t length);
void Md4Final(unsigned char digest[16], Md4Context* context);

uint32_t BlockChecksum(const void* bytes, int32_t length);
// The digest of the value's four little-endian bytes followed by the bytes, folded alike.
uint32_t BlockChecksumKeyed(const void* bytes, int32_t length, uint32_t value);
// 0 when the package cannot be read.
uint32_t ComputePackageChecksum(const char* path);
