#include "gamefiles/scrambledfile.h"

#include <emmintrin.h>
#include <cstring>

constexpr void ScrambledFileTable::StoreWord(int wordIndex, uint32_t word) {
    for (int b = 0; b < 4; ++b) {
        const uint8_t byte = static_cast<uint8_t>(word >> (8 * b));
        key_[4 * wordIndex + b] = byte;
        key_[SCRAMBLE_KEY_SIZE + 4 * wordIndex + b] = byte;
    }
}

constexpr void ScrambledFileTable::BuildScrambleKey() {
    // Generated from the key file of the SKARVEL_SCRAMBLE_KEY_FILE setting.
    constexpr uint32_t words[SCRAMBLE_KEY_SIZE / 4] = {
#include "skarvel_scramble_key.inc"
    };
    for (int i = 0; i < SCRAMBLE_KEY_SIZE / 4; ++i) {
        StoreWord(i, words[i]);
    }
}

constexpr ScrambledFileTable::ScrambledFileTable() { BuildScrambleKey(); }

// Constant initialisation: the table is complete before any dynamic initialiser runs.
ScrambledFileTable ScrambledFileTable::table_;

ScrambledFileSlot* ScrambledFileTable::FindSlot(FILE* handle) {
    if (!handle) {
        return nullptr;
    }
    for (ScrambledFileSlot& slot : slots_) {
        if (slot.file.load(std::memory_order_acquire) == handle) {
            return &slot;
        }
    }
    return nullptr;
}

ScrambledFileSlot* ScrambledFileTable::FindFreeSlot() {
    for (ScrambledFileSlot& slot : slots_) {
        if (!slot.file.load(std::memory_order_relaxed)) {
            return &slot;
        }
    }
    return nullptr;
}

void ScrambledFileTable::ReleaseSlot(FILE* handle) {
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (ScrambledFileSlot* slot = FindSlot(handle)) {
        slot->file.store(nullptr, std::memory_order_release);
    }
}

FILE* ScrambledFileTable::Open(const char* path, const char* mode) {
    FILE* stream = std::fopen(path, mode);
    if (!stream) {
        return nullptr;
    }
    ScrambledFileSlot* slot;
    {
        std::lock_guard<std::mutex> lock(table_.slotMutex_);
        slot = table_.FindFreeSlot();
        if (slot) {
            slot->position = 0;
            slot->size = 0;
            slot->file.store(stream, std::memory_order_release);
        }
    }
    if (!slot) {
        std::fclose(stream);
        return nullptr;
    }
    if (fseeko(stream, 0, SEEK_END) == 0) {
        const off_t end = ftello(stream);
        slot->size = end < 0 ? 0 : end;
    }
    fseeko(stream, 0, SEEK_SET);
    return stream;
}

void ScrambledFileTable::Unscramble(void* buffer, size_t length, int64_t position) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    const uint8_t* key = table_.key_ + (static_cast<uint64_t>(position) & (SCRAMBLE_KEY_SIZE - 1));
    // Blocks of the key's length all start at the same key byte, and the doubled key makes
    // each block's 1024 key bytes contiguous: whole vectors, no index per byte.
    while (length > 0) {
        const size_t block = length < SCRAMBLE_KEY_SIZE ? length : SCRAMBLE_KEY_SIZE;
        size_t i = 0;
        for (; i + 16 <= block; i += 16) {
            const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_xor_si128(data, mask));
        }
        for (; i < block; ++i) {
            bytes[i] ^= key[i];
        }
        bytes += block;
        length -= block;
    }
}

uint8_t ScrambledFileTable::KeyByte(int64_t offset) {
    return table_.key_[static_cast<uint64_t>(offset) & (SCRAMBLE_KEY_SIZE - 1)];
}

uint64_t ScrambledFileTable::Read(void* buffer, uint64_t itemSize, uint64_t count, FILE* handle) {
    ScrambledFileSlot* slot = table_.FindSlot(handle);
    if (!slot) {
        return 0;
    }
    const size_t items = std::fread(buffer, itemSize, count, handle);
    // Bytes of a partial item at the end of the file are left as read and not counted.
    const uint64_t bytes = static_cast<uint64_t>(items) * itemSize;
    Unscramble(buffer, bytes, slot->position);
    slot->position += static_cast<int64_t>(bytes);
    return items;
}

int ScrambledFileTable::Seek(FILE* handle, int64_t offset, int origin) {
    ScrambledFileSlot* slot = table_.FindSlot(handle);
    if (!slot) {
        return -1;
    }
    // Sums wrap instead of overflowing; fseek refuses what they cannot reach.
    const auto add = [](int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    int64_t target = slot->position;
    switch (origin) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = add(slot->position, offset);
            break;
        case SEEK_END:
            target = add(slot->size, offset);
            break;
        default:
            break;
    }
    const int result = fseeko(handle, offset, origin);
    // A refused seek leaves the stream where it was, and so the tracked position.
    if (result == 0) {
        slot->position = target;
    }
    return result;
}

int64_t ScrambledFileTable::Tell(FILE* handle) {
    if (!table_.FindSlot(handle)) {
        return -1;
    }
    return ftello(handle);
}

int ScrambledFileTable::Close(FILE* handle) {
    // A stream the table does not hold is not closed: it may be one closed already.
    if (!table_.FindSlot(handle)) {
        return EOF;
    }
    table_.ReleaseSlot(handle);
    return std::fclose(handle);
}
