// The game core's argument vector from any command buffer a page may send: the vector never
// overflows (AddressSanitizer), ends with its null slot, starts with "plugin", and its
// arguments lie one after the other inside the one text block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/gamelauncher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    int32_t count = -1;
    char** argv = BuildArgv(line.c_str(), &count);
    if (!argv) return 0;  // out of memory
    if (count < 1 || static_cast<size_t>(count) > line.size() / 2 + 2 || argv[count] != nullptr ||
        strcmp(argv[0], "plugin") != 0)
        abort();
    const char* blockEnd = argv[0] + line.size() + 8;
    for (int32_t i = 1; i < count; ++i)
        if (argv[i] <= argv[i - 1] + strlen(argv[i - 1]) || argv[i] + strlen(argv[i]) >= blockEnd) abort();
    FreeArgv(count, argv);
    return 0;
}
