// The stream guard in front of gloox's own parser, as skxmpp::Client puts them: each span the
// guard returns goes to the parser, and at each dropped stanza the parser is replaced by a fresh
// one. Shared by the guard's test and its fuzz target, so that both judge what the library gets.
#pragma once

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "glooxdepth.h"
#include "im/xmpp/streamguard.h"

inline const char* VerdictName(skxmpp::StreamGuard::Verdict v) {
    switch (v) {
        case skxmpp::StreamGuard::Pass:
            return "Pass";
        case skxmpp::StreamGuard::TooDeep:
            return "TooDeep";
        case skxmpp::StreamGuard::TooManyNodes:
            return "TooManyNodes";
        case skxmpp::StreamGuard::Mishandled:
            return "Mishandled";
        case skxmpp::StreamGuard::TooLarge:
            return "TooLarge";
        case skxmpp::StreamGuard::Malformed:
            return "Malformed";
    }
    return "?";
}

inline std::string DropMark(skxmpp::StreamGuard::Verdict v) { return std::string("[drop ") + VerdictName(v) + "]"; }

struct Guarded {
    skxmpp::StreamGuard::Verdict verdict = skxmpp::StreamGuard::Pass;
    std::vector<std::string> forwarded{1};            // the bytes forwarded up to each drop, and after the last
    std::vector<skxmpp::StreamGuard::Verdict> drops;  // why each was dropped
    std::vector<bool> dropAtPieceStart;               // whether the span before it ended at the piece's start
    std::string text;                                 // all forwarded, with a DropMark at each drop
    std::vector<std::string> delivered;               // each stanza the parsers delivered, and the DropMarks
    size_t deepest = 0;                               // of any stanza delivered, the stream root not counted
    bool parseError = false;                          // a parser failed on forwarded bytes
    bool dropAfterParseError = false;                 // the stream went on after that, in a fresh parser
};

// Whether a run of the stream in other pieces forwarded the same as in one: the same drops, the
// same bytes between them, except that before a drop it may hold the head of the offending tag
// when that tag began in an earlier piece (a '<' and what followed it in that piece).
inline bool SameForwarding(const Guarded& cut, const Guarded& whole) {
    if (cut.verdict != whole.verdict || cut.drops != whole.drops) return false;
    for (size_t i = 0; i < whole.forwarded.size(); ++i) {
        const std::string& a = cut.forwarded[i];
        const std::string& b = whole.forwarded[i];
        if (i + 1 == whole.forwarded.size()) return a == b;
        if (a.compare(0, b.size(), b) != 0) return false;
        const std::string head = a.substr(std::min(a.size(), b.size()));
        if (head.empty()) continue;
        if (!cut.dropAtPieceStart[i] || head[0] != '<' || head.find('<', 1) != std::string::npos) return false;
    }
    return true;
}

class GuardedParse : public DeepestStanza {
public:
    GuardedParse(size_t maxDepth, size_t maxBytes, bool keepStanzas)
        : guard(maxDepth, maxBytes), keepStanzas(keepStanzas) {}

    void feed(const std::string& stream, size_t at, size_t n) {
        const skxmpp::StreamGuard::Verdict verdict = guard.feed(stream.data() + at, n, spans);
        for (const skxmpp::StreamGuard::Span& span : spans) {
            result.forwarded.back().append(stream, at + span.begin, span.end - span.begin);
            parse(stream.substr(at + span.begin, span.end - span.begin));
            if (span.dropped == skxmpp::StreamGuard::Pass) continue;
            if (result.parseError) result.dropAfterParseError = true;
            parser = std::make_unique<gloox::Parser>(this);
            result.forwarded.emplace_back();
            result.drops.push_back(span.dropped);
            result.dropAtPieceStart.push_back(span.end == 0);
            result.delivered.push_back(DropMark(span.dropped));
        }
        result.verdict = verdict;
    }

    Guarded finish() {
        result.deepest = depth;
        for (size_t i = 0; i < result.forwarded.size(); ++i) {
            result.text += result.forwarded[i];
            if (i < result.drops.size()) result.text += DropMark(result.drops[i]);
        }
        return result;
    }

private:
    void parse(std::string piece) {
        if (piece.empty() || result.parseError) return;
        if (parser->feed(piece) != -1) result.parseError = true;
    }

    void handleTag(gloox::Tag* tag) override {
        if (!tag) return;
        DeepestStanza::handleTag(tag);
        if (keepStanzas) result.delivered.push_back(tag->xml());
    }

    skxmpp::StreamGuard guard;
    bool keepStanzas;
    std::unique_ptr<gloox::Parser> parser = std::make_unique<gloox::Parser>(this);
    std::vector<skxmpp::StreamGuard::Span> spans;
    Guarded result;
};

// Feeds the stream in the pieces `cut` gives the length of.
template <typename Cut>
Guarded RunGuarded(const std::string& stream, size_t maxDepth, size_t maxBytes, Cut cut, bool keepStanzas = true) {
    GuardedParse run(maxDepth, maxBytes, keepStanzas);
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, std::max<size_t>(1, cut()));
        run.feed(stream, at, n);
        at += n;
    }
    return run.finish();
}
