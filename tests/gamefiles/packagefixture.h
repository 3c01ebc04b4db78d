// Test fixtures for packages: a temporary directory, zip files written by Python's zipfile or
// the zip program, byte patches of the plain zip, and packages made from them with kpktool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tempdir.h"

namespace packagetest {

using Bytes = std::vector<unsigned char>;

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ToBytes(const std::string& text);

// Offsets of the records of a plain (unscrambled) zip image, found the simple way.
struct ZipLayout {
    explicit ZipLayout(const Bytes& zip);
    size_t endRecord = 0;
    std::vector<size_t> dirRecords;
    std::vector<size_t> localHeaders;
};

void PutU16(Bytes& bytes, size_t offset, uint16_t value);
void PutU32(Bytes& bytes, size_t offset, uint32_t value);
uint32_t GetU32(const Bytes& bytes, size_t offset);

class PackageDir {
public:
    std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

    // Runs a Python 3 program in the directory; "import zipfile, os, sys" is done already.
    void Python(const std::string& program) const;
    // Runs a shell command in the directory.
    void Shell(const std::string& command) const;
    // Makes the package `package` from the plain zip `zip` with kpktool.
    void Scramble(const std::string& zip, const std::string& package) const;
    // Writes bytes as a plain zip, then scrambles it into `package`; returns the package path.
    std::string PackageFrom(const Bytes& zip, const std::string& package) const;

private:
    TempDir dir_;
};

}  // namespace packagetest
