// The manifest reader over any text: refused or read, never a crash, a hang or a runaway allocation.
#include <cstdint>
#include <memory>

#include "gamefiles/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int count = 0;
    unsigned char failed = 0;
    std::unique_ptr<znManifestFile[]> entries(ParseManifestText("http://f.test", text, text + size, &count, &failed));
    if (!entries) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const znManifestFile copy(entries[i]);
        for (int pass = 1; pass <= 4; ++pass) {
            entries[i].InGroup(pass);
        }
    }
    return 0;
}
