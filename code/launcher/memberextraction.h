// Extraction of one member of a game package into a file, for the launcher: the member is
// found by name at the top level of the archive, inflated piece by piece into a temporary file
// beside the destination with a running CRC-32, and renamed onto the destination once its size
// and CRC-32 agree with the central directory. Memory stays at one piece and the zip reader's
// buffers, whatever the member's size.
#pragma once

#include <cstdint>
#include <string>

// What is inflated, checked and written at a time.
inline constexpr uint32_t EXTRACT_PIECE_SIZE = 256 * 1024;

// What one extraction moved, for the launch benchmark.
struct MemberExtraction {
    uint64_t bytes = 0;   // written to the file
    uint64_t pieces = 0;  // pieces inflated and written
};

// Puts the top-level member of the package at packagePath whose name matches member without
// regard to ASCII case in place of destPath, in one rename. False, with destPath as it was and
// nothing left beside it, when the package does not open, no entry matches, the member records
// more than maxSize bytes (refused before anything is read), its data end early or are damaged,
// its CRC-32 differs from the recorded one, or the file cannot be written.
bool ExtractMemberToFile(const char* packagePath, const char* member, uint64_t maxSize, const char* destPath,
                         MemberExtraction* moved = nullptr);

// A name beside path that no other extraction or load of this process uses.
std::string UniqueSiblingPath(const char* path, const char* kind);
