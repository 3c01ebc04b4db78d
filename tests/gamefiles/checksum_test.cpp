/*
 * Checks the package checksum from the bottom up: the MD4 digest, its folding into 32 bits, then
 * whole packages. The package tests build a zip with Python, scramble it and pass the result to
 * ComputePackageChecksum. Their expected values tie back to BlockChecksum, because a package's
 * checksum is that function applied to the list of its non-empty members' CRCs.
 */
#include "gamefiles/checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "packagefixture.h"

using namespace packagetest;

namespace {

std::string Hex(const unsigned char digest[16]) {
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // Each call writes two digits and a NUL that the next call overwrites; the last NUL fills
        // text[32].
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

TEST(Md4, MatchesTheTestSuiteOfRfc1320) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const Case& c : cases) {
        unsigned char digest[16];
        Md4Context context;
        Md4Init(&context);
        Md4Update(&context, c.message.data(), static_cast<uint32_t>(c.message.size()));
        Md4Final(digest, &context);
        EXPECT_EQ(Hex(digest), c.digest) << c.message;

        // Fed in pieces that straddle the 64-byte blocks: the same digest.
        Md4Init(&context);
        // For the 80-character message this makes 12 pieces, and the tenth covers bytes 63 to 69,
        // across the block boundary. The empty message skips the loop, so Md4Final directly
        // follows Md4Init.
        for (size_t at = 0; at < c.message.size(); at += 7) {
            const std::string piece = c.message.substr(at, 7);
            Md4Update(&context, piece.data(), static_cast<uint32_t>(piece.size()));
        }
        Md4Final(digest, &context);
        EXPECT_EQ(Hex(digest), c.digest) << c.message << " in pieces";
    }
}

TEST(BlockChecksum, FoldsTheDigestWords) {
    // The digest's four little-endian words are XORed: E0CFD631 ^ 31E96AD1 ^ D7593CB7 ^ C089C0E0 =
    // C6F640B7.
    EXPECT_EQ(BlockChecksum("", 0), 0xC6F640B7u);
    EXPECT_EQ(BlockChecksum("abc", 3), 0x5DA10E2Eu);
    EXPECT_EQ(BlockChecksum(nullptr, 0), 0xC6F640B7u);
    // The keyed form digests the value's little-endian bytes ahead of the block.
    const unsigned char keyed[] = {0x78, 0x56, 0x34, 0x12, 'a', 'b', 'c'};
    EXPECT_EQ(BlockChecksumKeyed("abc", 3, 0x12345678u), BlockChecksum(keyed, sizeof keyed));
    // With an empty block, only the four value bytes are digested.
    EXPECT_EQ(BlockChecksumKeyed("", 0, 0x12345678u), BlockChecksum(keyed, 4));
}

class PackageChecksum : public ::testing::Test {
protected:
    // Writes a zip with Python's zipfile from a list of (name, data, method) in Python syntax.
    uint32_t Of(const std::string& members, const std::string& extra = "") {
        // The extra script text follows the with block, so it runs once the zip is closed. Both
        // p.zip and p.kpk stay in dir_ for the test to read, and a second call in the same test
        // replaces them.
        dir_.Python(
            "with zipfile.ZipFile('p.zip', 'w') as z:\n"
            "    for name, data, method in [" +
            members +
            "]:\n"
            "        z.writestr(name, data, method)\n" +
            extra);
        dir_.Scramble("p.zip", "p.kpk");
        return ComputePackageChecksum(dir_.Path("p.kpk").c_str());
    }
    PackageDir dir_;
};

constexpr const char* S = "zipfile.ZIP_STORED";
constexpr const char* D = "zipfile.ZIP_DEFLATED";

// The name gets its quotes here, while data and method are pasted as Python expressions, so data
// must arrive as b'...'. The trailing comma lets several members be joined with +.
std::string Member(const std::string& name, const std::string& data, const char* method) {
    return "('" + name + "', " + data + ", " + method + "),";
}

// The CRC covers the uncompressed data, so storing or deflating "abc" gives the same result. With
// only empty entries the CRC list has no bytes, which gives the checksum of an empty block,
// 0xC6F640B7.
TEST_F(PackageChecksum, DependsOnlyOnTheNonEmptyMembersCrcsInDirectoryOrder) {
    struct Case {
        const char* what;
        std::string members;
        uint32_t checksum;
    } cases[] = {
        {"one member abc", Member("abc.txt", "b'abc'", S), 0xD39E159Cu},
        {"renamed, deflated, with empty entries",
         Member("dir/", "b''", S) + Member("other/name.bin", "b'abc'", D) + Member("empty", "b''", D), 0xD39E159Cu},
        {"only empty entries", Member("d/", "b''", S) + Member("e", "b''", D), 0xC6F640B7u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Of(c.members), c.checksum) << c.what;
    }
}

TEST_F(PackageChecksum, OrderOfDifferentCrcsMatters) {
    const uint32_t forward = Of(Member("a", "b'first'", S) + Member("b", "b'second'", S));
    const uint32_t backward = Of(Member("b", "b'second'", S) + Member("a", "b'first'", S));
    EXPECT_NE(forward, backward);
    // New names, another method and an empty entry in between leave the CRC sequence as it was in
    // forward.
    EXPECT_EQ(Of(Member("x", "b'first'", D) + Member("y/", "b''", S) + Member("z", "b'second'", D)), forward);
}

TEST_F(PackageChecksum, IsTheBlockChecksumOfTheRecordedCrcList) {
    // Python computes the two CRCs itself and packs them as eight little-endian bytes, so the
    // expected list does not depend on the zip reader.
    const uint32_t checksum = Of(Member("a", "b'first'", D) + Member("b", "b'second'", S),
                                 "import zlib, struct\n"
                                 "open('crcs', 'wb').write(struct.pack('<II', zlib.crc32(b'first'),"
                                 " zlib.crc32(b'second')))\n");
    const Bytes crcs = ReadBytes(dir_.Path("crcs"));
    EXPECT_EQ(checksum, BlockChecksum(crcs.data(), static_cast<int32_t>(crcs.size())));
    // kpktool prints the same number.
    dir_.Shell(std::string("'") + KPKTOOL + "' chksum p.kpk > printed");
    EXPECT_EQ(ReadBytes(dir_.Path("printed")), ToBytes(std::to_string(checksum) + "\n"));
}

TEST_F(PackageChecksum, UnreadablePackagesGiveZero) {
    EXPECT_EQ(ComputePackageChecksum(dir_.Path("missing.kpk").c_str()), 0u);
    // Called for the files it leaves behind; the checksum it returns is not needed.
    Of(Member("abc.txt", "b'abc'", S));
    EXPECT_EQ(ComputePackageChecksum(dir_.Path("p.zip").c_str()), 0u);  // never scrambled
    dir_.Python("zipfile.ZipFile('empty.zip', 'w').close()\n");
    dir_.Scramble("empty.zip", "empty.kpk");
    // An archive without entries gives zero, unlike one that holds only empty entries.
    EXPECT_EQ(ComputePackageChecksum(dir_.Path("empty.kpk").c_str()), 0u);
}

TEST_F(PackageChecksum, ABrokenDirectoryRecordEndsTheWalkThere) {
    Of(Member("a", "b'abc'", S) + Member("b", "b'second'", S));
    Bytes zip = ReadBytes(dir_.Path("p.zip"));
    // A directory record's signature is 0x02014B50, so this value spoils the second record. Only
    // the CRC of "abc" is then counted, which gives the same checksum as the package with that
    // single member.
    PutU32(zip, ZipLayout(zip).dirRecords[1], 0x02014B51);
    EXPECT_EQ(ComputePackageChecksum(dir_.PackageFrom(zip, "broken.kpk").c_str()), 0xD39E159Cu);
}

}  // namespace
