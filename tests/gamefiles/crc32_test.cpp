// The extraction's CRC-32 against zlib's, over every length and alignment around the folding's
// block sizes and over data fed in pieces of any size.
#include "gamefiles/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(Crc32, AgreesWithZlibWhateverTheLengthAlignmentOrPieces) {
    std::mt19937 random(7);
    std::vector<unsigned char> data(1 << 18);
    for (auto& byte : data) byte = static_cast<unsigned char>(random());
    for (size_t length = 0; length < 300; ++length)
        for (size_t offset = 0; offset < 17; ++offset)
            ASSERT_EQ(UpdateCrc32(0x12345678u, data.data() + offset, length),
                      crc32(0x12345678u, data.data() + offset, static_cast<uInt>(length)))
                << length << " bytes at " << offset;
    uint32_t ours = 0;
    uLong zlib = crc32(0L, Z_NULL, 0);
    for (size_t at = 0; at < data.size();) {
        const size_t piece = std::min<size_t>(data.size() - at, random() % 5000);
        ours = UpdateCrc32(ours, data.data() + at, piece);
        zlib = crc32(zlib, data.data() + at, static_cast<uInt>(piece));
        at += piece;
    }
    EXPECT_EQ(ours, zlib);
    const std::vector<unsigned char> zeros(1 << 20, 0);
    EXPECT_EQ(UpdateCrc32(0, zeros.data(), zeros.size()), crc32(0, zeros.data(), static_cast<uInt>(zeros.size())));
}

}  // namespace
