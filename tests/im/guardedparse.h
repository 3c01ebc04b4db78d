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
    // The bytes forwarded with a DropMark at each drop. The head of an offending tag that began
    // in an earlier piece is left out, so that the text is the same however the stream is cut.
    std::string text;
    size_t drops = 0;
    std::vector<std::string> delivered;  // each stanza the parsers delivered, and the DropMarks
    size_t deepest = 0;                  // of any stanza delivered, the stream root not counted
    bool parseError = false;             // a parser failed on forwarded bytes
    bool dropAfterParseError = false;    // the stream went on after that, in a fresh parser
    bool headNotAtPieceStart = false;    // an offending tag's head was forwarded though it began in the piece
};

class GuardedParse : public DeepestStanza {
public:
    GuardedParse(size_t maxDepth, size_t maxBytes, bool keepStanzas)
        : guard(maxDepth, maxBytes), keepStanzas(keepStanzas) {}

    void feed(const std::string& stream, size_t at, size_t n) {
        const skxmpp::StreamGuard::Verdict verdict = guard.feed(stream.data() + at, n, spans);
        for (const skxmpp::StreamGuard::Span& span : spans) {
            result.text.append(stream, at + span.begin, span.end - span.begin);
            parse(stream.substr(at + span.begin, span.end - span.begin));
            if (span.dropped == skxmpp::StreamGuard::Pass) continue;
            dropped(stream, at + span.end, span.end == 0);
            result.text += DropMark(span.dropped);
            result.delivered.push_back(DropMark(span.dropped));
            ++result.drops;
        }
        result.verdict = verdict;
    }

    Guarded finish() {
        result.deepest = depth;
        return result;
    }

private:
    void parse(std::string piece) {
        if (piece.empty() || result.parseError) return;
        if (parser->feed(piece) != -1) result.parseError = true;
    }

    // The offending tag starts at the '<' at or before `end`: its head, if any, was forwarded
    // from an earlier piece.
    void dropped(const std::string& stream, size_t end, bool atPieceStart) {
        size_t tag = end < stream.size() && stream[end] == '<' ? end : stream.rfind('<', end);
        if (tag == std::string::npos) tag = end;
        if (tag < end) {
            if (!atPieceStart) result.headNotAtPieceStart = true;
            result.text.resize(result.text.size() - std::min(result.text.size(), end - tag));
        }
        if (result.parseError) result.dropAfterParseError = true;
        parser = std::make_unique<gloox::Parser>(this);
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
