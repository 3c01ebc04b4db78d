// The stream guard over any bytes, with gloox's parser behind it as the client puts it (the
// spans fed, a fresh parser at each dropped stanza): never a crash; the same verdict and the
// same forwarded text, drops in the same places, whether the stream comes in one piece, one byte
// at a time or in the pieces the input picks; no stanza the parser delivers nested deeper than
// the guard's bound; and no parse error unless the guard ends the stream over it, without a drop
// going on past it.
// Input: one byte for the depth bound, one for the byte bound and the pieces, then the stream.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/im/guardedparse.h"

namespace {

void Check(const Guarded& run, size_t maxDepth) {
    if (run.deepest > maxDepth) abort();
    if (run.parseError && (!skxmpp::StreamGuard::isFatal(run.verdict) || run.dropAfterParseError)) abort();
}

void Same(const Guarded& run, const Guarded& whole, size_t maxDepth) {
    Check(run, maxDepth);
    if (!SameForwarding(run, whole)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t maxDepth = 1 + data[0] % 8;
    const size_t maxBytes = 16 + size_t{data[1]} * 8;
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Guarded whole = RunGuarded(
        stream, maxDepth, maxBytes, [&] { return stream.size(); }, false);
    Check(whole, maxDepth);
    Same(RunGuarded(
             stream, maxDepth, maxBytes, [] { return size_t{1}; }, false),
         whole, maxDepth);
    uint32_t state = data[1] * 2654435761U + 1;
    const auto pieces = [&] {
        state = state * 1103515245U + 12345U;
        return size_t{1} + (state >> 16) % 16;
    };
    Same(RunGuarded(stream, maxDepth, maxBytes, pieces, false), whole, maxDepth);
    return 0;
}
