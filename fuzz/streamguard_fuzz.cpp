// The stream guard over any bytes: never a crash; the same verdict whether the stream comes in
// one piece, one byte at a time or in the pieces the input picks; and nothing it lets through
// makes gloox's parser, fed the same pieces behind it as the client feeds them, deliver a stanza
// nested deeper than the guard's bound.
// Input: one byte for the depth bound, one for the byte bound and the pieces, then the stream.
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/im/glooxdepth.h"
#include "im/xmpp/streamguard.h"

namespace {

using skxmpp::StreamGuard;

// Feeds the guard and, while it passes, the parser; `cut` gives each piece's length.
template <typename Cut>
StreamGuard::Verdict Run(const std::string& stream, size_t maxDepth, size_t maxBytes, Cut cut) {
    StreamGuard guard(maxDepth, maxBytes);
    DeepestStanza deepest;
    gloox::Parser parser(&deepest);
    StreamGuard::Verdict verdict = StreamGuard::Pass;
    bool parsing = true;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, cut());
        verdict = guard.feed(stream.data() + at, n);
        if (verdict == StreamGuard::Pass && parsing) {
            std::string piece = stream.substr(at, n);
            parsing = parser.feed(piece) == -1;
            if (deepest.depth > maxDepth) abort();
        }
        at += n;
    }
    return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t maxDepth = 1 + data[0] % 8;
    const size_t maxBytes = 16 + size_t{data[1]} * 8;
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    const StreamGuard::Verdict whole = Run(stream, maxDepth, maxBytes, [&] { return stream.size(); });
    if (Run(stream, maxDepth, maxBytes, [] { return size_t{1}; }) != whole) abort();
    uint32_t state = data[1] * 2654435761U + 1;
    const auto pieces = [&] {
        state = state * 1103515245U + 12345U;
        return size_t{1} + (state >> 16) % 16;
    };
    if (Run(stream, maxDepth, maxBytes, pieces) != whole) abort();
    return 0;
}
