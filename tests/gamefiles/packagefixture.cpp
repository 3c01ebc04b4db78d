/*
 * Builds the zip images and packages the tests work on. PackageDir runs Python or shell commands
 * in its temporary directory, and PackageFrom() writes a possibly patched plain image to disk and
 * has kpktool scramble it. ZipLayout finds the records of a plain image, so that PutU16() and
 * PutU32() can change a chosen little-endian field before scrambling.
 */
#include "packagefixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace packagetest {

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// at() throws on an offset outside the image, so a wrong patch position ends the test instead of
// touching other memory.
static uint16_t GetU16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8); }

uint32_t GetU32(const Bytes& b, size_t o) { return GetU16(b, o) | static_cast<uint32_t>(GetU16(b, o + 2)) << 16; }

void PutU16(Bytes& b, size_t o, uint16_t v) {
    b.at(o) = static_cast<unsigned char>(v);
    b.at(o + 1) = static_cast<unsigned char>(v >> 8);
}

void PutU32(Bytes& b, size_t o, uint32_t v) {
    PutU16(b, o, static_cast<uint16_t>(v));
    PutU16(b, o + 2, static_cast<uint16_t>(v >> 16));
}

ZipLayout::ZipLayout(const Bytes& zip) {
    // Starts at the last offset where a 22-byte end record fits and walks down. The image must
    // hold at least 22 bytes, or the unsigned subtraction wraps.
    for (size_t i = zip.size() - 22 + 1; i-- > 0;) {
        if (GetU32(zip, i) == 0x06054B50) {
            endRecord = i;
            break;
        }
    }
    const size_t count = GetU16(zip, endRecord + 10);
    const size_t dirSize = GetU32(zip, endRecord + 12);
    // Bytes in front of the archive: the gap between where the directory really starts and where
    // the end record says.
    const size_t prefix = endRecord - dirSize - GetU32(zip, endRecord + 16);
    size_t at = prefix + GetU32(zip, endRecord + 16);
    for (size_t i = 0; i < count; ++i) {
        dirRecords.push_back(at);
        localHeaders.push_back(prefix + GetU32(zip, at + 42));
        at += 46 + GetU16(zip, at + 28) + GetU16(zip, at + 30) + GetU16(zip, at + 32);
    }
}

void PackageDir::Shell(const std::string& command) const {
    const std::string line = "cd '" + dir_.Path() + "' && " + command;
    // A failed ASSERT returns from this function only; the calling test runs on.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

void PackageDir::Python(const std::string& program) const {
    const std::string script = Path("fixture.py");
    WriteBytes(script, ToBytes("import zipfile, os, sys\n" + program));
    Shell("python3 fixture.py");
}

void PackageDir::Scramble(const std::string& zip, const std::string& package) const {
    Shell(std::string("'") + KPKTOOL + "' scramble '" + zip + "' '" + package + "'");
}

std::string PackageDir::PackageFrom(const Bytes& zip, const std::string& package) const {
    WriteBytes(Path(package + ".zip"), zip);
    Scramble(package + ".zip", package);
    return Path(package);
}

}  // namespace packagetest
