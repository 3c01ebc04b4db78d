// The manifest reader over any text: refused or read, never a crash, a hang or a runaway
// allocation; and whatever it reads has passed the one path rule of the installation.
#include <cstdint>
#include <cstdlib>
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
        if (!IsManifestDirectory(entries[i].dir) || !IsManifestFileName(entries[i].local)) {
            std::abort();
        }
        const znManifestFile copy(entries[i]);
        for (int pass = 1; pass <= 4; ++pass) {
            entries[i].InGroup(pass);
        }
    }
    return 0;
}
