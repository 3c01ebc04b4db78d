// DeepestStanza: a tag handler for gloox's own parser that keeps the nesting depth of the
// deepest stanza it delivers (the stream root not counted), so that the stream guard's tests
// and fuzz target measure what the library builds, not what they expect it to.
#pragma once

#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <algorithm>
#include <cstddef>

struct DeepestStanza : gloox::TagHandler {
    size_t depth = 0;
    static size_t Of(const gloox::Tag* tag) {
        size_t below = 0;
        for (const gloox::Tag* child : tag->children()) below = std::max(below, Of(child));
        return below + 1;
    }
    void handleTag(gloox::Tag* tag) override {
        if (tag->name() != "stream") depth = std::max(depth, Of(tag));
    }
};
