/*
 * Checks the table of open scrambled files against a second, plain implementation of the
 * scrambling kept in this test. Plain() makes repeatable bytes and ScrambledByHand() combines them
 * with the key file by XOR, byte i with key byte i % 1024. The fixture writes the result to disk
 * and opens it through ScrambledFileTable, so reads should give back the plain bytes from any
 * position. The remaining tests cover the fixed number of slots, handles the table does not hold,
 * and Unscramble() on buffers in memory.
 */
#include "gamefiles/scrambledfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "packagefixture.h"
#include "skarvel_settings.h"

using namespace packagetest;

namespace {

// The key as the file of the setting holds it, read independently of the table.
const Bytes& KeyFile() {
    // Read once and kept. ReadBytes throws when the file is missing, which fails the test that
    // asked first.
    static const Bytes key = ReadBytes(SKARVEL_SCRAMBLE_KEY_FILE);
    return key;
}

Bytes Plain(size_t size) {
    Bytes plain(size);
    // The fixed seed gives the same sequence on each call, so a shorter result is a prefix of a
    // longer one: Plain(4) equals the first four bytes of Plain(100).
    std::mt19937 random(7);
    for (auto& b : plain) {
        b = static_cast<unsigned char>(random());
    }
    return plain;
}

Bytes ScrambledByHand(const Bytes& plain) {
    Bytes out = plain;
    for (size_t i = 0; i < out.size(); ++i) {
        // XOR is its own inverse, so the same rule scrambles and unscrambles. at() throws if the
        // key file is shorter than 1024 bytes.
        out[i] ^= KeyFile().at(i % 1024);
    }
    return out;
}

class ScrambledFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        plain_ = Plain(5000);
        WriteBytes(dir_.Path("p.kpk"), ScrambledByHand(plain_));
        file_ = ScrambledFileTable::Open(dir_.Path("p.kpk").c_str(), "rb");
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the ASSERT in SetUp has failed, and then there is no file to
        // close.
        if (file_) {
            ScrambledFileTable::Close(file_);
        }
    }
    Bytes ReadAt(int64_t offset, int origin, size_t length) {
        EXPECT_EQ(ScrambledFileTable::Seek(file_, offset, origin), 0);
        Bytes out(length);
        // The whole length is asked for as one item, so a result of 1 means that no byte is
        // missing.
        EXPECT_EQ(ScrambledFileTable::Read(out.data(), length, 1, file_), 1u);
        return out;
    }
    Bytes Range(size_t from, size_t length) const {
        return Bytes(plain_.begin() + static_cast<long>(from), plain_.begin() + static_cast<long>(from + length));
    }

    PackageDir dir_;
    Bytes plain_;
    FILE* file_ = nullptr;
};

TEST_F(ScrambledFileTest, KeyMatchesTheKeyFileOfTheSetting) {
    ASSERT_EQ(KeyFile().size(), 1024u);
    // Goes through the key twice, which shows that KeyByte wraps by itself: byte 1024 is byte 0
    // again.
    for (int k = 0; k < 2048; ++k) {
        ASSERT_EQ(ScrambledFileTable::KeyByte(k), KeyFile()[k % 1024]) << k;
    }
}

TEST_F(ScrambledFileTest, ReadsUnscrambleWithTheKeyByteOfTheirOffset) {
    struct Case {
        int64_t offset;
        int origin;
        size_t length;
        size_t expectedFrom;
    } cases[] = {
        {1023, SEEK_SET, 2, 1023},      // key bytes 1023 and 0
        {0, SEEK_SET, 5000, 0},         // the whole file in one read
        {1024 + 5, SEEK_SET, 1, 1029},  // offset 1024*m + r uses key byte r
        {3 * 1024 + 17, SEEK_SET, 40, 3089},
        {-22, SEEK_END, 22, 5000 - 22},  // from the end, by the size measured at open
        {-1, SEEK_END, 1, 4999},
    };
    for (const Case& c : cases) {
        // A seek from the end must be turned into an absolute offset before a key byte is chosen:
        // -22 in 5000 bytes is offset 4978, which needs key byte 4978 % 1024 = 882.
        EXPECT_EQ(ReadAt(c.offset, c.origin, c.length), Range(c.expectedFrom, c.length))
            << c.offset << " origin " << c.origin;
    }
}

TEST_F(ScrambledFileTest, RelativeSeeksMoveTheTrackedPositionBothWays) {
    EXPECT_EQ(ReadAt(2000, SEEK_SET, 10), Range(2000, 10));
    // The read before left the position at 2010, so -500 leads to 1510. Ten bytes later it is
    // 1520, and +1000 leads to 2520.
    EXPECT_EQ(ReadAt(-500, SEEK_CUR, 10), Range(1510, 10));
    EXPECT_EQ(ReadAt(1000, SEEK_CUR, 3), Range(2520, 3));
    EXPECT_EQ(ScrambledFileTable::Tell(file_), 2523);
    // A refused seek moves neither the stream nor the tracked position.
    EXPECT_NE(ScrambledFileTable::Seek(file_, -3000, SEEK_CUR), 0);
    Bytes next(5);
    ASSERT_EQ(ScrambledFileTable::Read(next.data(), 5, 1, file_), 1u);
    EXPECT_EQ(next, Range(2523, 5));
}

TEST_F(ScrambledFileTest, PiecesInAnySizesGiveTheBytesOfOneRead) {
    std::mt19937 random(11);
    for (int round = 0; round < 50; ++round) {
        const size_t from = random() % 4000;
        ASSERT_EQ(ScrambledFileTable::Seek(file_, static_cast<int64_t>(from), SEEK_SET), 0);
        Bytes got;
        size_t at = from;
        while (at < plain_.size()) {
            // At least one byte, so that the loop ends, and no more than what is left, so that
            // each read can be demanded in full.
            const size_t piece = std::min<size_t>(1 + random() % 1500, plain_.size() - at);
            Bytes part(piece);
            // With items of one byte the result is a byte count, and the key position has to carry
            // over from piece to piece.
            ASSERT_EQ(ScrambledFileTable::Read(part.data(), 1, piece, file_), piece);
            got.insert(got.end(), part.begin(), part.end());
            at += piece;
        }
        ASSERT_EQ(got, Range(from, plain_.size() - from));
    }
}

TEST_F(ScrambledFileTest, TellFollowsWholeItems) {
    EXPECT_EQ(ScrambledFileTable::Tell(file_), 0);
    unsigned char items[12];
    EXPECT_EQ(ScrambledFileTable::Read(items, 4, 3, file_), 3u);
    EXPECT_EQ(ScrambledFileTable::Tell(file_), 12);
}

TEST_F(ScrambledFileTest, APartialItemAtTheEndIsLeftAsReadAndNotCounted) {
    // Ten bytes are left: two whole items of 4 and a remainder of 2.
    ASSERT_EQ(ScrambledFileTable::Seek(file_, 4990, SEEK_SET), 0);
    unsigned char items[12];
    ASSERT_EQ(ScrambledFileTable::Read(items, 4, 3, file_), 2u);
    EXPECT_EQ(Bytes(items, items + 8), Range(4990, 8));
    const Bytes scrambled = ScrambledByHand(plain_);
    // Only whole items are unscrambled. Bytes 4998 and 4999 reached the buffer but still have
    // their scrambled values, so a caller must not use what lies beyond the returned count.
    EXPECT_EQ(Bytes(items + 8, items + 10), Bytes(scrambled.begin() + 4998, scrambled.end()));
    // Re-reading the tail as whole items unscrambles it.
    EXPECT_EQ(ReadAt(4998, SEEK_SET, 2), Range(4998, 2));
}

TEST(ScrambledFileTable, EmptyFileOpensAndReadsNothing) {
    PackageDir dir;
    WriteBytes(dir.Path("empty.kpk"), {});
    FILE* file = ScrambledFileTable::Open(dir.Path("empty.kpk").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    unsigned char byte;
    EXPECT_EQ(ScrambledFileTable::Read(&byte, 1, 1, file), 0u);
    EXPECT_EQ(ScrambledFileTable::Seek(file, 0, SEEK_END), 0);
    EXPECT_EQ(ScrambledFileTable::Tell(file), 0);
    EXPECT_EQ(ScrambledFileTable::Close(file), 0);
}

TEST(ScrambledFileTable, AllSlotsInUseRefusesTheNextOpenUntilOneIsClosed) {
    PackageDir dir;
    // This failed open comes before the slots are filled: had it kept one, the loop below could
    // not open as many files as there are slots.
    EXPECT_EQ(ScrambledFileTable::Open(dir.Path("missing.kpk").c_str(), "rb"), nullptr);
    WriteBytes(dir.Path("p.kpk"), ScrambledByHand(Plain(100)));
    const std::string path = dir.Path("p.kpk");
    std::vector<FILE*> open;
    for (int i = 0; i < SCRAMBLED_FILE_SLOTS; ++i) {
        open.push_back(ScrambledFileTable::Open(path.c_str(), "rb"));
        ASSERT_NE(open.back(), nullptr) << "slot " << i;
    }
    EXPECT_EQ(ScrambledFileTable::Open(path.c_str(), "rb"), nullptr);
    // The open files are untouched by the refused open.
    unsigned char first[4];
    // Any file opened by the loop would do; the index needs more than 77 slots.
    ASSERT_EQ(ScrambledFileTable::Read(first, 4, 1, open[77]), 1u);
    EXPECT_EQ(Bytes(first, first + 4), Bytes(Plain(4)));

    // One close must make room for one more open, wherever in the table the slot lies.
    ASSERT_EQ(ScrambledFileTable::Close(open[40]), 0);
    open[40] = ScrambledFileTable::Open(path.c_str(), "rb");
    EXPECT_NE(open[40], nullptr);
    for (FILE* f : open) {
        ScrambledFileTable::Close(f);
    }
}

TEST(ScrambledFileTable, CloseFreesTheSlotAlsoWhenFcloseFails) {
    PackageDir dir;
    WriteBytes(dir.Path("p.kpk"), ScrambledByHand(Plain(10)));
    // Bytes still buffered for a full device: fclose reports the failed flush.
    FILE* full = ScrambledFileTable::Open("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // The handle is an ordinary stdio stream, so the byte can be written directly, past the table.
    ASSERT_EQ(std::fwrite("x", 1, 1, full), 1u);
    EXPECT_EQ(ScrambledFileTable::Close(full), EOF);
    std::vector<FILE*> open;
    // Opening as many files as there are slots fails at the last one if the failed close above
    // kept its slot.
    for (int i = 0; i < SCRAMBLED_FILE_SLOTS; ++i) {
        open.push_back(ScrambledFileTable::Open(dir.Path("p.kpk").c_str(), "rb"));
        EXPECT_NE(open.back(), nullptr) << "slot " << i;
    }
    for (FILE* f : open) {
        if (f) {
            ScrambledFileTable::Close(f);
        }
    }
}

TEST(ScrambledFileTable, HandlesTheTableDoesNotHoldAreRefused) {
    PackageDir dir;
    WriteBytes(dir.Path("plain"), Plain(10));
    // Opened with stdio directly, so the table has no slot for it; the null handle in the loop
    // gets the same answers.
    FILE* foreign = std::fopen(dir.Path("plain").c_str(), "rb");
    ASSERT_NE(foreign, nullptr);
    unsigned char buffer[4];
    for (FILE* handle : {foreign, static_cast<FILE*>(nullptr)}) {
        EXPECT_EQ(ScrambledFileTable::Read(buffer, 1, 4, handle), 0u);
        EXPECT_EQ(ScrambledFileTable::Seek(handle, 0, SEEK_SET), -1);
        EXPECT_EQ(ScrambledFileTable::Tell(handle), -1);
        EXPECT_EQ(ScrambledFileTable::Close(handle), EOF);
    }
    // Still open: the table neither read nor closed it.
    EXPECT_EQ(std::fread(buffer, 1, 4, foreign), 4u);
    std::fclose(foreign);
}

TEST(ScrambledFileTable, UnscrambleMatchesTheByteRuleAtEveryStartAndLength) {
    const Bytes plain = Plain(3000);
    for (int64_t position : {0, 1, 15, 16, 1000, 1023, 1024, 4097}) {
        for (size_t length : {0, 1, 15, 16, 17, 1024, 1025, 2999}) {
            Bytes buffer(plain.begin(), plain.begin() + static_cast<long>(length));
            ScrambledFileTable::Unscramble(buffer.data(), length, position);
            for (size_t i = 0; i < length; ++i) {
                // The position only selects where the key starts: at position 1023, byte 0 uses
                // key byte 1023 and byte 1 uses key byte 0. Length 0 checks nothing here but must
                // be accepted.
                ASSERT_EQ(buffer[i], plain[i] ^ KeyFile()[(position + i) % 1024]) << position << "+" << i;
            }
        }
    }
}

}  // namespace
