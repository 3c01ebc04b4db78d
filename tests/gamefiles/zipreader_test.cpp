/*
 * Checks the zip reader on scrambled packages made from archives that Python's zipfile or the zip
 * program wrote. The usual path is Zip_Open, Zip_FirstEntry or another move to choose the current
 * entry, Zip_OpenEntry, reads, and Zip_CloseEntry. Damaged packages come from patching a plain
 * image at offsets found by ZipLayout and scrambling the result, because a patch after scrambling
 * would not give the intended value. The remaining tests pin the return codes for bad archives,
 * calls out of order and short buffers, and the cost of walking a long directory.
 */
#include "gamefiles/zipreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gamefiles/checksum.h"
#include "packagefixture.h"
#include "syscallcount.h"

using namespace packagetest;

namespace {

// What Python's zipfile says about each member of the package it wrote.
struct Expected {
    // Read from the listing with >>, which splits at white space, so a member name in the standard
    // package must not contain a space.
    std::string name;
    uint32_t crc;
    uint64_t compressedSize;
    uint64_t size;
    int method;
    // The month counts from 1, as Python gives it; the reader counts from 0, so the comparison
    // subtracts one.
    int year, month, day, hour, minute, second;
    Bytes data;
};

// The random seed is fixed, so the contents repeat from run to run. Tests address the members by
// their position, 0 for readme.txt to 5 for maps/Big.bin, so the order matters. The seconds are
// even because a zip stores time in steps of two seconds.
const char* const STANDARD_ZIP = R"(
import random
r = random.Random(5)
text = b"".join(b"line %d of the readme\n" % i for i in range(400))
noise = r.randbytes(40000)
big = b"".join(r.randbytes(64) * r.randint(1, 6) for _ in range(6000))
members = [
    ("readme.txt", text, zipfile.ZIP_DEFLATED, (2021, 3, 4, 5, 6, 8)),
    ("bin/core.so", noise, zipfile.ZIP_STORED, (1999, 12, 31, 23, 59, 58)),
    ("empty.txt", b"", zipfile.ZIP_DEFLATED, (2020, 1, 1, 0, 0, 0)),
    ("empty-stored", b"", zipfile.ZIP_STORED, (2020, 1, 1, 0, 0, 0)),
    ("maps/", b"", zipfile.ZIP_STORED, (2020, 1, 1, 0, 0, 0)),
    ("maps/Big.bin", big, zipfile.ZIP_DEFLATED, (2010, 6, 15, 12, 30, 44)),
]
with zipfile.ZipFile("std.zip", "w") as z:
    for name, data, method, date in members:
        info = zipfile.ZipInfo(name, date)
        info.compress_type = method
        z.writestr(info, data)
with zipfile.ZipFile("std.zip") as z, open("listing", "w") as listing:
    for i, info in enumerate(z.infolist()):
        open("member%d" % i, "wb").write(z.read(info))
        print(info.filename, info.CRC, info.compress_size, info.file_size, info.compress_type,
              *info.date_time, file=listing)
)";

std::vector<Expected> StandardPackage(const PackageDir& dir) {
    dir.Python(STANDARD_ZIP);
    dir.Scramble("std.zip", "std.kpk");
    std::vector<Expected> entries;
    std::ifstream listing(dir.Path("listing"));
    Expected e;
    while (listing >> e.name >> e.crc >> e.compressedSize >> e.size >> e.method >> e.year >> e.month >> e.day >>
           e.hour >> e.minute >> e.second) {
        // The entry is not yet in the vector, so its size is the index of this member: the first
        // line of the listing reads member0.
        e.data = ReadBytes(dir.Path("member" + std::to_string(entries.size())));
        entries.push_back(e);
    }
    return entries;
}

// The size is that of the name buffer, terminator included, so a small value asks for a cut name.
// The string returned ends at the first NUL.
std::string CurrentName(ZipArchiveState* zip, uint64_t size = 300) {
    std::vector<char> name(size);
    EXPECT_EQ(Zip_GetEntryInfo(zip, nullptr, name.data(), size, nullptr, 0, nullptr, 0), ZIPREAD_OK);
    return name.data();
}

// Reads until the reader returns 0 and joins the pieces. A negative code is recorded as a failure
// and also ends the loop, so a broken member cannot keep it running.
Bytes ReadInPieces(ZipArchiveState* zip, std::mt19937& random, uint32_t maxPiece) {
    Bytes out;
    for (;;) {
        // The added one keeps the piece at 1 or more; a read of 0 bytes returns 0 and would look
        // like the end of the member.
        const uint32_t piece = 1 + random() % maxPiece;
        Bytes part(piece);
        const int64_t n = Zip_ReadEntry(zip, part.data(), piece);
        EXPECT_GE(n, 0);
        if (n <= 0) {
            return out;
        }
        out.insert(out.end(), part.begin(), part.begin() + n);
    }
}

// Moves to the entry at index, walking from the first.
void GoTo(ZipArchiveState* zip, int index) {
    // A failed ASSERT leaves only this helper, and the calling test goes on with whatever entry is
    // current.
    ASSERT_EQ(Zip_FirstEntry(zip), ZIPREAD_OK);
    for (int i = 0; i < index; ++i) {
        ASSERT_EQ(Zip_NextEntry(zip), ZIPREAD_OK);
    }
}

TEST(ZipReader, WalksAndReadsWhatPythonsZipfileWrote) {
    PackageDir dir;
    const std::vector<Expected> expected = StandardPackage(dir);
    ASSERT_EQ(expected.size(), 6u);
    ZipArchive zip(Zip_Open(dir.Path("std.kpk").c_str()));
    ASSERT_TRUE(zip);
    ZipGlobalInfo global;
    ASSERT_EQ(Zip_GetGlobalInfo(zip.get(), &global), ZIPREAD_OK);
    EXPECT_EQ(global.entryCount, 6u);
    EXPECT_EQ(global.commentLength, 0u);

    std::mt19937 random(3);
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        ZipEntryInfo info;
        char name[256];
        ASSERT_EQ(Zip_GetEntryInfo(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0), ZIPREAD_OK);
        EXPECT_EQ(name, e.name);
        EXPECT_EQ(info.crc32, e.crc);
        EXPECT_EQ(info.compressedSize, e.compressedSize);
        EXPECT_EQ(info.uncompressedSize, e.size);
        EXPECT_EQ(info.method, static_cast<uint64_t>(e.method));
        EXPECT_EQ(info.nameLength, e.name.size());
        const ZipDateTime& d = info.date;
        // For readme.txt, dated 2021-03-04, the reader must give month 2 beside year 2021 and day
        // 4.
        EXPECT_EQ(std::vector<uint32_t>({d.year, d.month, d.day, d.hour, d.minute, d.second}),
                  std::vector<uint32_t>({uint32_t(e.year), uint32_t(e.month - 1), uint32_t(e.day), uint32_t(e.hour),
                                         uint32_t(e.minute), uint32_t(e.second)}));

        // Whole in one read into a buffer of the recorded size, then 0 at the end.
        ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK);
        // The buffer is 100 bytes longer than the member, so the read has to stop at the end of
        // the member by itself and not run on into the next header.
        Bytes whole(e.size + 100);
        EXPECT_EQ(Zip_ReadEntry(zip.get(), whole.data(), static_cast<uint32_t>(whole.size())),
                  static_cast<int64_t>(e.size));
        whole.resize(e.size);
        EXPECT_EQ(whole, e.data);
        EXPECT_EQ(Zip_ReadEntry(zip.get(), whole.data(), 10), 0);
        EXPECT_EQ(Zip_TellEntry(zip.get()), static_cast<int64_t>(e.size));
        EXPECT_EQ(Zip_AtEntryEnd(zip.get()), 1);
        EXPECT_EQ(Zip_CloseEntry(zip.get()), ZIPREAD_OK);

        // In pieces of any sizes: the same bytes.
        for (uint32_t maxPiece : {7u, 1000u, 70000u}) {
            // From the second round on, a member is still open here. Opening again drops it and
            // starts at byte 0, which is why one close after the loop is enough.
            ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK);
            EXPECT_EQ(ReadInPieces(zip.get(), random, maxPiece), e.data) << maxPiece;
        }
        EXPECT_EQ(Zip_CloseEntry(zip.get()), ZIPREAD_OK);

        EXPECT_EQ(Zip_NextEntry(zip.get()), i + 1 < expected.size() ? ZIPREAD_OK : ZIPREAD_END_OF_LIST);
    }
    // The last entry stays current.
    EXPECT_EQ(CurrentName(zip.get()), expected.back().name);
    // Asking again at the end gives the same answer and moves nothing.
    EXPECT_EQ(Zip_NextEntry(zip.get()), ZIPREAD_END_OF_LIST);
    EXPECT_EQ(CurrentName(zip.get()), expected.back().name);
}

// A directory larger than the read ahead: records that straddle a refill read whole, and the
// walk costs a handful of system calls whatever the number of entries (a seek and a read per
// field made three per entry).
TEST(ZipReader, AWalkOverALongDirectoryReadsItInAFewPieces) {
    PackageDir dir;
    // Two archives that differ only in the number of entries. A directory record takes 46 bytes, a
    // name of 25 and a comment of up to 10, so 20000 of them make about 1.6 million bytes.
    dir.Python(
        "for n in (20, 20000):\n"
        "    with zipfile.ZipFile('p%d.zip' % n, 'w') as z:\n"
        "        for i in range(n):\n"
        "            info = zipfile.ZipInfo('basekr/data/file%05d.bin' % i)\n"
        "            info.comment = b'note %d' % i\n"
        "            z.writestr(info, b'%016d' % i)\n");
    dir.Scramble("p20.zip", "p20.kpk");
    dir.Scramble("p20000.zip", "p20000.kpk");
    const std::string large = dir.Path("p20000.kpk");

    ZipArchive zip(Zip_Open(large.c_str()));
    ASSERT_NE(zip, nullptr);
    // The number of full read-ahead buffers in the directory. With none, no record would straddle
    // a refill and the test would prove nothing, hence the check below.
    const uint64_t refills = zip->dirSize / ZIP_READ_AHEAD_MAX;
    ASSERT_GE(refills, 1u);
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    for (int i = 0; i < 20000; ++i) {
        char name[64], comment[64], expected[64];
        ZipEntryInfo info;
        // Name and comment are compared for all 20000 entries, so a record split over two buffers
        // shows if its parts are joined wrongly.
        ASSERT_EQ(Zip_GetEntryInfo(zip.get(), &info, name, sizeof name, nullptr, 0, comment, sizeof comment),
                  ZIPREAD_OK);
        snprintf(expected, sizeof expected, "basekr/data/file%05d.bin", i);
        ASSERT_STREQ(name, expected);
        ASSERT_EQ(std::string(comment), "note " + std::to_string(i));
        ASSERT_EQ(info.uncompressedSize, 16u);
        ASSERT_EQ(Zip_NextEntry(zip.get()), i + 1 < 20000 ? ZIPREAD_OK : ZIPREAD_END_OF_LIST);
    }
    // Closes the archive before the counting starts; from here on only the checksum opens the
    // packages.
    zip.reset();

    const auto checksumCalls = [](const std::string& path) {
        return CountSyscalls([&] { return ComputePackageChecksum(path.c_str()) != 0; });
    };
    const SyscallCount few = checksumCalls(dir.Path("p20.kpk"));
    // Where counting system calls is refused the test is skipped; a count that fails for another
    // reason is an error.
    if (few.refused) GTEST_SKIP() << "system calls: " << few.why;
    ASSERT_TRUE(few.counted) << few.why;
    // The 20-entry package gives the fixed cost of opening a package and finding its directory.
    // What the large one costs beyond that may grow with the refills, not with the entries.
    const SyscallCount many = checksumCalls(large);
    ASSERT_TRUE(many.counted) << many.why;
    // Each refill of the read ahead costs a seek and a few reads of the stdio stream.
    EXPECT_LE(many.reads + many.seeks, few.reads + few.seeks + 8 * refills)
        << "20 entries: " << SyscallText(few) << ", 20000 entries: " << SyscallText(many);
    // An absolute limit beside the relative one, so that a high fixed cost in both packages is
    // noticed as well.
    EXPECT_LE(many.total, 64u) << SyscallText(many);
}

TEST(ZipReader, ReadsAStreamedZipWhoseLocalHeadersDeferToADataDescriptor) {
    PackageDir dir;
    // zip writing to a pipe puts CRC-32 and sizes after the data (flag bit 3), zeros in the header.
    dir.Shell("seq 1 20000 | zip -q - - | cat > streamed.zip");
    const Bytes plain = ReadBytes(dir.Path("streamed.zip"));
    const ZipLayout layout(plain);
    ASSERT_EQ(layout.localHeaders.size(), 1u);
    // Makes sure that the zip program really set bit 3 of the flags and left the CRC-32 at zero;
    // with an ordinary header the test would pass without testing anything.
    ASSERT_TRUE(plain[layout.localHeaders[0] + 6] & 0x08);
    ASSERT_EQ(GetU32(plain, layout.localHeaders[0] + 14), 0u);
    dir.Scramble("streamed.zip", "streamed.kpk");
    dir.Shell("seq 1 20000 > expected");

    ZipArchive zip(Zip_Open(dir.Path("streamed.kpk").c_str()));
    ASSERT_TRUE(zip);
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    std::vector<unsigned char> data;
    // The numbers 1 to 20000 with their line ends make 108894 bytes, well below the limit of
    // 1048576. The size must come from the directory, as the local header defers it.
    EXPECT_EQ(Zip_ReadWholeEntry(zip.get(), 1 << 20, &data), ZIPREAD_OK);
    EXPECT_EQ(data, ReadBytes(dir.Path("expected")));
}

TEST(ZipReader, UnscrambledZipDoesNotOpen) {
    PackageDir dir;
    StandardPackage(dir);
    // The reader unscrambles whatever it reads, so the plain archive turns to noise and its end
    // record cannot be recognised.
    EXPECT_EQ(Zip_Open(dir.Path("std.zip").c_str()), nullptr);
    EXPECT_EQ(Zip_Open(dir.Path("missing.kpk").c_str()), nullptr);
    EXPECT_EQ(Zip_Open(dir.Path("").c_str()), nullptr);  // a directory
    ZipGlobalInfo global;
    EXPECT_EQ(Zip_GetGlobalInfo(nullptr, &global), ZIPREAD_PARAM_ERROR);
}

TEST(ZipReader, EndRecordIsFoundOnlyWithinTheLast65535Bytes) {
    PackageDir dir;
    // The end record takes 22 bytes before its comment. With 65513 bytes of comment it starts
    // exactly 65535 bytes before the end and is found; with 65514 it starts one byte too early and
    // the package does not open.
    for (int commentLength : {0, 1, 1500, 65513, 65514, 65535}) {
        dir.Python(
            "with zipfile.ZipFile('c.zip', 'w') as z:\n"
            "    z.writestr('a', b'abc')\n"
            "    z.comment = b'x' * " +
            std::to_string(commentLength) + "\n");
        dir.Scramble("c.zip", "c.kpk");
        ZipArchive zip(Zip_Open(dir.Path("c.kpk").c_str()));
        EXPECT_EQ(static_cast<bool>(zip), commentLength <= 65513) << commentLength;
        if (zip) {
            ZipGlobalInfo global;
            ASSERT_EQ(Zip_GetGlobalInfo(zip.get(), &global), ZIPREAD_OK);
            EXPECT_EQ(global.commentLength, static_cast<uint64_t>(commentLength));
            ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
            EXPECT_EQ(CurrentName(zip.get()), "a");
        }
    }
}

TEST(ZipReader, PrefixedArchiveShiftsEveryRecordedOffset) {
    PackageDir dir;
    const std::vector<Expected> expected = StandardPackage(dir);
    // The offsets inside the archive still count from its own start, so each of them is 777 too
    // small for the new image.
    Bytes image = ToBytes(std::string(777, '#'));
    const Bytes zipBytes = ReadBytes(dir.Path("std.zip"));
    image.insert(image.end(), zipBytes.begin(), zipBytes.end());
    ZipArchive zip(Zip_Open(dir.PackageFrom(image, "prefixed.kpk").c_str()));
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->prefixLength, 777u);
    // Reaching the last member needs the shift twice, for the directory records and for the local
    // header the record points to.
    GoTo(zip.get(), 5);
    std::vector<unsigned char> data;
    // The member holds at most 6000 * 6 * 64 = 2304000 bytes, too many for the limit of 1 << 20
    // used elsewhere.
    ASSERT_EQ(Zip_ReadWholeEntry(zip.get(), 1 << 24, &data), ZIPREAD_OK);
    EXPECT_EQ(data, expected[5].data);
}

TEST(ZipReader, BareEndRecordDoesNotOpenButAfterAPrefixOpensEmpty) {
    PackageDir dir;
    dir.Python("zipfile.ZipFile('empty.zip', 'w').close()\n");
    const Bytes bare = ReadBytes(dir.Path("empty.zip"));
    ASSERT_EQ(bare.size(), 22u);
    // In the bare file the end record starts at offset 0 and the package is refused. Six bytes in
    // front move it to offset 6, and the same 22 bytes then open as an archive without entries.
    EXPECT_EQ(Zip_Open(dir.PackageFrom(bare, "bare.kpk").c_str()), nullptr);

    Bytes prefixed = ToBytes("prefix");
    prefixed.insert(prefixed.end(), bare.begin(), bare.end());
    ZipArchive zip(Zip_Open(dir.PackageFrom(prefixed, "prefixed.kpk").c_str()));
    ASSERT_TRUE(zip);
    ZipGlobalInfo global;
    ASSERT_EQ(Zip_GetGlobalInfo(zip.get(), &global), ZIPREAD_OK);
    EXPECT_EQ(global.entryCount, 0u);
    // There is no record to make current, so moving to the first entry fails, and the two calls
    // below find no entry to leave or to open.
    EXPECT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_BAD_ARCHIVE);
    EXPECT_EQ(Zip_NextEntry(zip.get()), ZIPREAD_END_OF_LIST);
    EXPECT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_PARAM_ERROR);
}

TEST(ZipReader, TheEndRecordNearestTheEndCounts) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('first.zip', 'w') as z: z.writestr('first', b'1')\n"
        "with zipfile.ZipFile('second.zip', 'w') as z: z.writestr('second', b'22')\n");
    Bytes both = ReadBytes(dir.Path("first.zip"));
    const Bytes second = ReadBytes(dir.Path("second.zip"));
    // The whole first archive becomes a prefix of the second, whose end record comes first in a
    // search from the end.
    both.insert(both.end(), second.begin(), second.end());
    ZipArchive zip(Zip_Open(dir.PackageFrom(both, "both.kpk").c_str()));
    ASSERT_TRUE(zip);
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    EXPECT_EQ(CurrentName(zip.get()), "second");
}

TEST(ZipReader, InconsistentEndRecordsKeepTheArchiveShut) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('two.zip', 'w') as z:\n"
        "    z.writestr('a', b'abc')\n    z.writestr('b', b'def')\n");
    const Bytes good = ReadBytes(dir.Path("two.zip"));
    // The offsets in the table count from the start of the end record. The archive has two
    // entries, so a count of 1 or 3 in one of the two count fields contradicts the other.
    const size_t end = ZipLayout(good).endRecord;
    struct Case {
        const char* what;
        size_t offset;
        int width;
        uint32_t value;
    } cases[] = {
        {"this disk is not 0", 4, 2, 1},
        {"directory's disk is not 0", 6, 2, 1},
        {"entries on this disk differ", 8, 2, 1},
        {"entries in all differ", 10, 2, 3},
        {"directory does not fit before the end record", 12, 4, 0x10000},
        {"directory offset beyond the end record", 16, 4, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        c.width == 2 ? PutU16(bad, end + c.offset, static_cast<uint16_t>(c.value))
                     : PutU32(bad, end + c.offset, c.value);
        EXPECT_EQ(Zip_Open(dir.PackageFrom(bad, "bad.kpk").c_str()), nullptr) << c.what;
    }
    // The unpatched image goes the same way and opens, so each refusal above comes from the
    // changed field.
    ZipArchive zip(Zip_Open(dir.PackageFrom(good, "good.kpk").c_str()));
    EXPECT_TRUE(zip);
}

TEST(ZipReader, LocalHeaderMustAgreeWithTheDirectory) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('one.zip', 'w') as z:\n"
        "    z.writestr('member.txt', b'some stored text')\n");
    const Bytes good = ReadBytes(dir.Path("one.zip"));
    const ZipLayout layout(good);
    const size_t local = layout.localHeaders[0];
    const size_t record = layout.dirRecords[0];
    struct Case {
        const char* what;
        // Counted from the start of the plain image, not of the record, since the rows patch the
        // local header.
        size_t offset;
        int width;
        uint32_t value;
        int expected;
    } cases[] = {
        {"local signature", local, 4, 0x04034B51, ZIPREAD_BAD_ARCHIVE},
        {"local name length", local + 26, 2, 11, ZIPREAD_BAD_ARCHIVE},
        {"local method", local + 8, 2, 8, ZIPREAD_BAD_ARCHIVE},
        {"local CRC-32", local + 14, 4, 1, ZIPREAD_BAD_ARCHIVE},
        {"local compressed size", local + 18, 4, 1, ZIPREAD_BAD_ARCHIVE},
        {"local uncompressed size", local + 22, 4, 1, ZIPREAD_BAD_ARCHIVE},
        {"bzip2 in both", 0, 0, 12, ZIPREAD_BAD_ARCHIVE},
        {"local extra length may differ", local + 28, 2, 0, ZIPREAD_OK},
        {"local version is ignored", local + 4, 2, 99, ZIPREAD_OK},
        {"flag bit 3 waives CRC-32 and sizes", local + 6, 2, 0x08, ZIPREAD_OK},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        // Width 0 marks the row that writes the method into both records. They then agree, so the
        // refusal is about the method itself and not about a difference.
        if (c.width == 0) {
            PutU16(bad, local + 8, static_cast<uint16_t>(c.value));
            PutU16(bad, record + 10, static_cast<uint16_t>(c.value));
        } else {
            c.width == 2 ? PutU16(bad, c.offset, static_cast<uint16_t>(c.value)) : PutU32(bad, c.offset, c.value);
        }
        // Picks its row by the words in the description, so changing that text would stop the
        // zeroing. With the flag set, three zeros that contradict the directory must still be
        // accepted.
        if (std::strstr(c.what, "bit 3")) {
            PutU32(bad, local + 14, 0);
            PutU32(bad, local + 18, 0);
            PutU32(bad, local + 22, 0);
        }
        ZipArchive zip(Zip_Open(dir.PackageFrom(bad, "bad.kpk").c_str()));
        // Opening the archive does not look at local headers; a disagreement comes out only when
        // the member is opened.
        ASSERT_TRUE(zip) << c.what;
        ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
        EXPECT_EQ(Zip_OpenEntry(zip.get()), c.expected) << c.what;
    }
}

TEST(ZipReader, DamagedMembersEndWithTheirCodes) {
    PackageDir dir;
    dir.Python(
        "import random\n"
        "data = random.Random(1).randbytes(3000) * 40\n"
        "with zipfile.ZipFile('d.zip', 'w') as z:\n"
        "    z.writestr('deflated', data, zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('stored', data, zipfile.ZIP_STORED)\n"
        "open('data', 'wb').write(data)\n");
    const Bytes good = ReadBytes(dir.Path("d.zip"));
    const uint64_t size = ReadBytes(dir.Path("data")).size();
    const ZipLayout layout(good);
    // First byte of the compressed data: the local header has 30 fixed bytes, then the 8 letters
    // of the name "deflated", and no extra field.
    const size_t deflated = layout.localHeaders[0] + 30 + 8;
    // Field 0 is the compressed size and field 1 the uncompressed one, at 20 and 24 in the
    // directory record and at 18 and 22 in the local header. Both records get the same value,
    // otherwise the member would be refused at opening and its data never read.
    const auto setSizes = [&](Bytes& z, int entry, int field, uint32_t value) {
        PutU32(z, layout.dirRecords[entry] + 20 + 4 * field, value);
        PutU32(z, layout.localHeaders[entry] + 18 + 4 * field, value);
    };
    struct Case {
        const char* what;
        int entry;
        std::function<void(Bytes&)> damage;
        // A member that ends early without a stream error gives the number of bytes delivered, not
        // a code, so a caller has to compare it with the recorded size.
        int64_t result;  // of one read into a buffer larger than the member
    };
    const std::vector<Case> cases = {
        {"deflate stream zlib finds invalid", 0,
         [&](Bytes& z) {
             // In the first byte of a deflate stream the lowest bit marks the last block and the
             // next two give its type. 0xFF makes that type 3, which the format reserves, so zlib
             // reports a data error.
             z[deflated] = 0xFF;
             z[deflated + 1] = 0xFF;
         },
         Z_DATA_ERROR},
        {"deflate stream ends before the recorded size", 0,
         [&](Bytes& z) { setSizes(z, 0, 1, static_cast<uint32_t>(size + 500)); }, static_cast<int64_t>(size)},
        {"compressed data run out before the stream ends", 0,
         [&](Bytes& z) { setSizes(z, 0, 0, GetU32(z, layout.dirRecords[0] + 20) / 2); }, Z_BUF_ERROR},
        {"stored member recorded larger than its data", 1,
         [&](Bytes& z) { setSizes(z, 1, 1, static_cast<uint32_t>(size + 5000)); }, static_cast<int64_t>(size)},
        {"stored member recorded smaller than its data", 1, [&](Bytes& z) { setSizes(z, 1, 1, 100); }, 100},
        {"stored member recorded with no data but a size", 1, [&](Bytes& z) { setSizes(z, 1, 0, 0); }, 0},
        {"file ends inside the member", 1,
         [&](Bytes& z) {
             // About 16.7 million bytes are claimed in a file that holds little more than the
             // 120000 of the stored member, so the file runs out before the claim does.
             setSizes(z, 1, 0, 0xFFFFFF);
             setSizes(z, 1, 1, 0xFFFFFF);
         },
         ZIPREAD_IO_ERROR},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        ZipArchive zip(Zip_Open(dir.PackageFrom(bad, "bad.kpk").c_str()));
        ASSERT_TRUE(zip) << c.what;
        GoTo(zip.get(), c.entry);
        // None of these damages shows at opening, because both records agree; they come out in the
        // read.
        ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK) << c.what;
        Bytes out(size + 10000);
        EXPECT_EQ(Zip_ReadEntry(zip.get(), out.data(), static_cast<uint32_t>(out.size())), c.result) << c.what;
        // Closing succeeds after a failed or a short read as well, so a caller learns of the
        // damage only from the read.
        EXPECT_EQ(Zip_CloseEntry(zip.get()), ZIPREAD_OK);
    }
}

TEST(ZipReader, WholeMemberReadTrustsTheRecordedSizeOnlyAsALimit) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('w.zip', 'w') as z:\n"
        "    z.writestr('small', b'tiny member', zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('empty', b'')\n");
    Bytes zipBytes = ReadBytes(dir.Path("w.zip"));
    const ZipLayout layout(zipBytes);
    {
        ZipArchive zip(Zip_Open(dir.PackageFrom(zipBytes, "w.kpk").c_str()));
        GoTo(zip.get(), 0);
        std::vector<unsigned char> data;
        // The limit is inclusive: the member has 11 bytes, so 10 refuses it and 11 lets it
        // through.
        EXPECT_EQ(Zip_ReadWholeEntry(zip.get(), 10, &data), ZIPREAD_TOO_LARGE);
        EXPECT_EQ(Zip_ReadWholeEntry(zip.get(), 11, &data), ZIPREAD_OK);
        EXPECT_EQ(data, ToBytes("tiny member"));
        GoTo(zip.get(), 1);
        // The vector still holds the eleven bytes read before, so the call must also empty it.
        EXPECT_EQ(Zip_ReadWholeEntry(zip.get(), 0, &data), ZIPREAD_OK);
        EXPECT_TRUE(data.empty());
    }
    // A recorded size of almost 4 GiB over eleven real bytes: refused at the end as short,
    // without ever holding more than a small buffer.
    PutU32(zipBytes, layout.dirRecords[0] + 24, 0xFFFFFFF0u);
    // Patched in both records, so that they agree and the member opens.
    PutU32(zipBytes, layout.localHeaders[0] + 22, 0xFFFFFFF0u);
    ZipArchive zip(Zip_Open(dir.PackageFrom(zipBytes, "huge.kpk").c_str()));
    GoTo(zip.get(), 0);
    std::vector<unsigned char> data;
    // The limit allows any size, so the member is read until its data end. Eleven bytes are fewer
    // than recorded, which gives the error, yet they stay in the vector.
    EXPECT_EQ(Zip_ReadWholeEntry(zip.get(), UINT64_MAX, &data), ZIPREAD_IO_ERROR);
    EXPECT_EQ(data, ToBytes("tiny member"));
    // The vector may grow only with the bytes that arrive. Reserving the recorded size up front
    // would ask for almost 4 GiB.
    EXPECT_LE(data.capacity(), 1u << 20);
    EXPECT_EQ(Zip_ReadWholeEntry(nullptr, 1, &data), ZIPREAD_PARAM_ERROR);
}

TEST(ZipReader, LongNamesAndCommentsAreCutAndTerminated) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('n.zip', 'w') as z:\n"
        "    info = zipfile.ZipInfo('n' * 300)\n"
        "    info.comment = b'c' * 50\n"
        "    info.extra = b'\\x99\\x99\\x04\\x00ABCD'\n"
        "    z.writestr(info, b'x')\n");
    ZipArchive zip(Zip_Open(dir.PackageFrom(ReadBytes(dir.Path("n.zip")), "n.kpk").c_str()));
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    // Of 256 bytes one is kept for the terminator, which leaves 255 letters; a buffer of one byte
    // holds the terminator alone.
    EXPECT_EQ(CurrentName(zip.get(), 256), std::string(255, 'n'));
    EXPECT_EQ(CurrentName(zip.get(), 1), "");
    char comment[11];
    unsigned char extra[6];
    ZipEntryInfo info;
    ASSERT_EQ(Zip_GetEntryInfo(zip.get(), &info, nullptr, 0, extra, sizeof extra, comment, sizeof comment), ZIPREAD_OK);
    // The lengths are those recorded in the archive and not those of the cut copies, so a caller
    // can see that something was left out.
    EXPECT_EQ(info.nameLength, 300u);
    EXPECT_EQ(info.extraLength, 8u);
    // The extra field is raw data: all six bytes of the buffer are used and no terminator is
    // added, unlike the comment, which gives up one of its eleven.
    EXPECT_EQ(Bytes(extra, extra + 6), Bytes({0x99, 0x99, 0x04, 0x00, 'A', 'B'}));
    EXPECT_STREQ(comment, "cccccccccc");

    // The local extra field of the open member, handed out in parts.
    ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK);
    // Without a buffer the call returns how many bytes are still to be handed out and takes none
    // of them: 8 at first, and 3 after a read of 5.
    EXPECT_EQ(Zip_GetLocalExtraField(zip.get(), nullptr, 0), 8);
    unsigned char part[5];
    EXPECT_EQ(Zip_GetLocalExtraField(zip.get(), part, sizeof part), 5);
    EXPECT_EQ(Zip_GetLocalExtraField(zip.get(), nullptr, 0), 3);
    EXPECT_EQ(Zip_GetLocalExtraField(zip.get(), part, sizeof part), 3);
    // The first five bytes ended with the 'A', so the rest is "BCD". It overwrites only the front
    // of the buffer.
    EXPECT_EQ(Bytes(part, part + 3), ToBytes("BCD"));
    char x[4];
    // Reading the extra field keeps a position of its own, so the member's data still start at
    // their first byte.
    EXPECT_EQ(Zip_ReadEntry(zip.get(), x, sizeof x), 1);
    EXPECT_EQ(x[0], 'x');
}

TEST(ZipReader, ANameOrCommentThatRunsPastTheEndComesBackEmptyAndTerminated) {
    PackageDir dir;
    dir.Python("with zipfile.ZipFile('t.zip', 'w') as z:\n    z.writestr('a', b'x')\n");
    const Bytes good = ReadBytes(dir.Path("t.zip"));
    const size_t record = ZipLayout(good).dirRecords[0];
    for (const size_t field : {size_t{28}, size_t{32}}) {  // name length, comment length
        SCOPED_TRACE(field == 28 ? "name" : "comment");
        Bytes bad = good;
        // The record now claims 65535 bytes where only a few remain in the file, so reading the
        // field hits the end.
        PutU16(bad, record + field, 0xFFFF);  // only the end record follows
        ZipArchive zip(Zip_Open(dir.PackageFrom(bad, "t.kpk").c_str()));
        ASSERT_TRUE(zip);
        ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
        // Filled with a visible byte, so a buffer that was left alone or not terminated cannot
        // pass for an empty string.
        std::vector<char> name(300, '#'), comment(300, '#');
        EXPECT_EQ(
            Zip_GetEntryInfo(zip.get(), nullptr, name.data(), name.size(), nullptr, 0, comment.data(), comment.size()),
            ZIPREAD_IO_ERROR);
        // The name is read before the comment, so with a broken comment length the name "a" has
        // already arrived, while a broken name length leaves both empty. strnlen keeps the check
        // inside the buffer if no terminator was written.
        EXPECT_EQ(std::string(name.data(), strnlen(name.data(), name.size())), field == 28 ? "" : "a");
        EXPECT_EQ(strnlen(comment.data(), comment.size()), 0u);
    }
}

TEST(ZipReader, OperationsOutOfOrderAreRefused) {
    PackageDir dir;
    StandardPackage(dir);
    ZipArchive zip(Zip_Open(dir.Path("std.kpk").c_str()));
    ASSERT_TRUE(zip);
    char buffer[8];
    // A freshly opened archive has no current entry, so one of the moves must come before anything
    // that works on an entry.
    EXPECT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_PARAM_ERROR);
    EXPECT_EQ(Zip_NextEntry(zip.get()), ZIPREAD_END_OF_LIST);
    EXPECT_EQ(Zip_ReadEntry(zip.get(), buffer, sizeof buffer), ZIPREAD_PARAM_ERROR);
    EXPECT_EQ(Zip_CloseEntry(zip.get()), ZIPREAD_PARAM_ERROR);
    EXPECT_EQ(Zip_TellEntry(zip.get()), ZIPREAD_PARAM_ERROR);
    EXPECT_EQ(Zip_AtEntryEnd(zip.get()), ZIPREAD_PARAM_ERROR);
    EXPECT_EQ(Zip_GetLocalExtraField(zip.get(), nullptr, 0), ZIPREAD_PARAM_ERROR);
    // Even a name that is in the package is not found from this state.
    EXPECT_EQ(Zip_LocateEntry(zip.get(), "readme.txt", 0), ZIPREAD_END_OF_LIST);
    for (ZipArchiveState* none : {static_cast<ZipArchiveState*>(nullptr)}) {
        EXPECT_EQ(Zip_FirstEntry(none), ZIPREAD_PARAM_ERROR);
        EXPECT_EQ(Zip_NextEntry(none), ZIPREAD_PARAM_ERROR);
        EXPECT_EQ(Zip_GetEntryInfo(none, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), ZIPREAD_PARAM_ERROR);
        EXPECT_EQ(Zip_Close(none), ZIPREAD_PARAM_ERROR);
        EXPECT_EQ(Zip_GetGlobalComment(none, buffer, sizeof buffer), ZIPREAD_PARAM_ERROR);
        EXPECT_EQ(Zip_SetEntryOffset(none, 0), ZIPREAD_PARAM_ERROR);
        // The path is good and only the archive to copy from is null, which must be enough to
        // refuse.
        EXPECT_EQ(Zip_Reopen(dir.Path("std.kpk").c_str(), none), nullptr);
    }
    // Read 0 bytes of an open member; close it by opening again and by closing the archive.
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK);
    EXPECT_EQ(Zip_ReadEntry(zip.get(), buffer, 0), 0);
    ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK);
    EXPECT_EQ(Zip_ReadEntry(zip.get(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "line");
}

TEST(ZipReader, LocateEntryFindsByNameAndKeepsTheCurrentEntryOtherwise) {
    PackageDir dir;
    const std::vector<Expected> expected = StandardPackage(dir);
    ZipArchive zip(Zip_Open(dir.Path("std.kpk").c_str()));
    // Starts in the middle of the list, at empty.txt, so the first search has something to move
    // away from.
    GoTo(zip.get(), 2);
    // The rows depend on their order: a failed search must leave the entry the row before it
    // found. Finding readme.txt from the last member also shows that a search covers the whole
    // list and not only what follows the current entry.
    struct Case {
        const char* name;
        int mode;
        int result;
        const char* current;
    } cases[] = {
        {"maps/Big.bin", 0, ZIPREAD_OK, "maps/Big.bin"},  {"MAPS/big.BIN", 1, ZIPREAD_END_OF_LIST, "maps/Big.bin"},
        {"MAPS/big.BIN", 2, ZIPREAD_OK, "maps/Big.bin"},  {"readme.txt", 0, ZIPREAD_OK, "readme.txt"},
        {"absent", 2, ZIPREAD_END_OF_LIST, "readme.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zip_LocateEntry(zip.get(), c.name, c.mode), c.result) << c.name << " " << c.mode;
        EXPECT_EQ(CurrentName(zip.get()), c.current) << c.name;
    }
    // A name this long is refused as a bad argument, which differs from the result for a name that
    // is merely absent.
    EXPECT_EQ(Zip_LocateEntry(zip.get(), std::string(256, 'a').c_str(), 0), ZIPREAD_PARAM_ERROR);
    ASSERT_EQ(Zip_LocateEntry(zip.get(), "bin/core.so", 0), ZIPREAD_OK);
    std::vector<unsigned char> data;
    ASSERT_EQ(Zip_ReadWholeEntry(zip.get(), 1 << 20, &data), ZIPREAD_OK);
    EXPECT_EQ(data, expected[1].data);
}

TEST(ZipReader, CompareNamesModes) {
    struct Case {
        const char* a;
        const char* b;
        // Mode 2 ignores the case of ASCII letters, while 0 and 1 compare the bytes as they are:
        // 'C' is 0x43 and 'c' is 0x63, so "Core.SO" then comes first.
        int mode;
        int sign;
    } cases[] = {
        {"Core.SO", "core.so", 2, 0},
        {"Core.SO", "core.so", 0, -1},
        {"Core.SO", "core.so", 1, -1},
        {"core.so", "core.so", 0, 0},
        {"abc", "abcd", 2, -1},
        {"abcd", "abc", 2, 1},
        {"a\x80", "a", 2, 1},      // prefix compares smaller, high bytes or not
        {"a\x80", "aA", 2, -1},    // bytes from 0x80 up sort below ASCII
        {"a\xe9", "a\xc9", 2, 1},  // nothing outside a to z is folded
        {"[", "{", 2, -1},         // '{' is not a letter: 0x7B stays above '[' 0x5B
        {"_", "a", 2, 1},          // 'a' folds to 'A' (0x41), below '_' (0x5F)
        {"", "", 2, 0},
    };
    for (const Case& c : cases) {
        const int r = Zip_CompareNames(c.a, c.b, c.mode);
        // Reduced to -1, 0 or 1, because only the sign of the result is part of the contract.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b << " mode " << c.mode;
    }
}

TEST(ZipReader, OfferedOperations) {
    PackageDir dir;
    dir.Python(
        "with zipfile.ZipFile('o.zip', 'w') as z:\n"
        "    z.writestr('one', b'1111')\n    z.writestr('two', b'22', zipfile.ZIP_DEFLATED)\n"
        "    z.comment = b'archive comment'\n");
    const std::string path = dir.PackageFrom(ReadBytes(dir.Path("o.zip")), "o.kpk");
    ZipArchive zip(Zip_Open(path.c_str()));
    ASSERT_TRUE(zip);

    char comment[64];
    // Returns the number of comment bytes copied, here all 15, and adds a terminator because there
    // is room for one.
    EXPECT_EQ(Zip_GetGlobalComment(zip.get(), comment, sizeof comment), 15);
    EXPECT_STREQ(comment, "archive comment");
    char cut[9] = "########";
    // Seven bytes are filled and none is spent on a terminator: the '#' behind them is still
    // there, so a caller with a short buffer must go by the returned count.
    EXPECT_EQ(Zip_GetGlobalComment(zip.get(), cut, 7), 7);
    EXPECT_EQ(std::string(cut), "archive#");

    GoTo(zip.get(), 1);
    uint64_t second = 0;
    // The position can be kept and given back to Zip_SetEntryOffset later, which returns to an
    // entry without walking the list.
    ASSERT_EQ(Zip_GetPosition(zip.get(), &second), ZIPREAD_OK);
    ASSERT_EQ(Zip_FirstEntry(zip.get()), ZIPREAD_OK);
    ASSERT_EQ(Zip_SetEntryOffset(zip.get(), second), ZIPREAD_OK);
    EXPECT_EQ(zip->entryValid, 1u);
    EXPECT_EQ(CurrentName(zip.get()), "two");
    // One byte further on no directory record begins. The call itself still succeeds, so the flag
    // or the refused open below is what tells that there is no entry.
    ASSERT_EQ(Zip_SetEntryOffset(zip.get(), second + 1), ZIPREAD_OK);
    EXPECT_EQ(zip->entryValid, 0u);
    EXPECT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_PARAM_ERROR);
    // Goes back to a valid entry, which the reopening below takes over.
    ASSERT_EQ(Zip_SetEntryOffset(zip.get(), second), ZIPREAD_OK);

    // A second handle of its own on the same file, at the same entry, with no member open.
    ASSERT_EQ(Zip_OpenEntry(zip.get()), ZIPREAD_OK);
    ZipArchive again(Zip_Reopen(path.c_str(), zip.get()));
    ASSERT_TRUE(again);
    // The two archives must not share a stream, or a read through one would move the file position
    // of the other.
    EXPECT_NE(again->file, zip->file);
    EXPECT_EQ(again->openEntry, nullptr);
    char two[4];
    ASSERT_EQ(Zip_OpenEntry(again.get()), ZIPREAD_OK);
    EXPECT_EQ(Zip_ReadEntry(again.get(), two, 1), 1);
    EXPECT_EQ(Zip_TellEntry(again.get()), 1);
    EXPECT_EQ(Zip_AtEntryEnd(again.get()), 0);
    // The second archive has read one of the two bytes. This one still gets both, and the other
    // then gets the one it has left, so their positions in the member are separate.
    EXPECT_EQ(Zip_ReadEntry(zip.get(), two, 4), 2);
    EXPECT_EQ(Zip_ReadEntry(again.get(), two, 4), 1);
    EXPECT_EQ(Zip_AtEntryEnd(again.get()), 1);
    // The archive to copy from is valid this time and the file is missing, which is refused too.
    EXPECT_EQ(Zip_Reopen(dir.Path("missing").c_str(), zip.get()), nullptr);
}

}  // namespace
