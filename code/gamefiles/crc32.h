// CRC-32 (the zip and zlib polynomial) of data as it is extracted from a package. Where the
// processor has carry-less multiplication the bulk of the data is folded 64 bytes at a time,
// several times faster than zlib's table-driven crc32; the result is zlib's in every case.
#pragma once

#include <cstddef>
#include <cstdint>

// As zlib's crc32(crc, data, length): start with 0, feed the data in pieces of any size.
uint32_t UpdateCrc32(uint32_t crc, const unsigned char* data, size_t length);
