// Read side of the scrambled package files (".kpk"): every byte at offset p of a package is
// stored XORed with key byte p mod 1024. The zip reader opens, reads, positions and closes
// packages only through this table, so it always sees plain zip bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr int SCRAMBLE_KEY_SIZE = 1024;
constexpr int SCRAMBLED_FILE_SLOTS = 128;

struct ScrambledFileSlot {
    // Atomic so that a thread looking for its own handle may walk the slots while another
    // thread takes or frees a different one; only the owner of a slot touches the rest.
    std::atomic<FILE*> file{nullptr};
    int64_t position = 0;
    int64_t size = 0;
};

// The process-wide table. Its operations are static and act on the one instance, which is
// constant-initialised (slots empty, key built) before any code of the system runs.
class ScrambledFileTable {
public:
    static FILE* Open(const char* path, const char* mode);
    static uint64_t Read(void* buffer, uint64_t itemSize, uint64_t count, FILE* handle);
    static int Seek(FILE* handle, int64_t offset, int origin);
    static int64_t Tell(FILE* handle);
    static int Close(FILE* handle);

    // XORs length bytes in place with the key bytes of file offsets position, position+1, ...
    // Scrambling and unscrambling are the same operation.
    static void Unscramble(void* buffer, size_t length, int64_t position);
    static uint8_t KeyByte(int64_t offset);

private:
    constexpr ScrambledFileTable();
    static ScrambledFileTable table_;

    constexpr void BuildScrambleKey();
    constexpr void StoreWord(int wordIndex, uint32_t word);

    ScrambledFileSlot* FindSlot(FILE* handle);
    ScrambledFileSlot* FindFreeSlot();
    void ReleaseSlot(FILE* handle);

    // The second half repeats the first, so that 1024 key bytes from any start are contiguous.
    uint8_t key_[2 * SCRAMBLE_KEY_SIZE] = {};
    ScrambledFileSlot slots_[SCRAMBLED_FILE_SLOTS];
    std::mutex slotMutex_;
};
