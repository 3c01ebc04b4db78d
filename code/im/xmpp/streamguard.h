// A guard on the plain XML stream a server sends, run before gloox's parser sees it. A stanza
// the library must not have (nested too deeply for the stack that renders and frees it, of too
// many elements and attributes, or holding markup the library mishandles) is left out whole and
// the stream goes on, since any other player can get such a stanza relayed to us. What leaves
// the stream itself unreadable (a stanza past the byte bound, markup the guard cannot follow)
// ends it. skxmpp::Client feeds it every decrypted and decompressed piece and hands the parser
// only the spans it returns. Memory stays the same whatever the stream holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skarvel_settings.h"

namespace skxmpp {

// Real stanzas nest under 10 deep; gloox on the 1 MiB "plugin" thread survives ~6,500 (bench/xmlnesting_bench).
constexpr size_t kMaxStanzaDepth = 256;
// Elements and attributes of one stanza: gloox holds each in a few hundred bytes (a stanza of
// 4 MiB of empty elements took 262 MB), so their number is bounded as well as the bytes. A
// roster of 25,000 contacts stays below it.
constexpr size_t kMaxStanzaNodes = 131072;

class StreamGuard {
public:
    enum Verdict {
        Pass,
        // Dropped stanzas; the stream goes on.
        TooDeep,
        TooManyNodes,
        // Well-formed XML that gloox reads otherwise or fails on: a name with two ':' or one at
        // either end (it splits them its own way), '"' inside '...' (it ends the value there),
        // an element it takes for the stream's own (see streamguard.cpp).
        Mishandled,
        // The stream ends.
        TooLarge,  // a stanza, or a run between stanzas, past the byte bound
        // Outside the plain XML servers write, so the guard could no longer tell where a stanza
        // ends as the parser would: comments, doctypes, processing instructions other than the
        // XML declaration, text other than white space or CDATA between stanzas, '<' in text or
        // a value, a reference gloox does not decode (an unfinished one, &#0;, &#x10000;), attributes not name='value',
        // end tags that do not match, anything after the stream's end, an element named stream between stanzas other
        // than the stream's own.
        Malformed,
    };
    static bool isFatal(Verdict v) { return v == TooLarge || v == Malformed; }

    // Bytes [begin, end) of the piece fed, for the parser. When `dropped` is not Pass, a stanza
    // is left out for that reason right after these bytes: the parser must forget what it holds
    // of the current stanza, and nothing more of that stanza is in any later span. A span may
    // hold the head of the dropped stanza's offending tag when that tag began in an earlier
    // piece, never the '>' that would complete it.
    struct Span {
        size_t begin;
        size_t end;
        Verdict dropped;
    };

    explicit StreamGuard(size_t maxDepth = kMaxStanzaDepth, size_t maxStanzaBytes = SKARVEL_XMPP_MAX_STANZA_BYTES);

    // Scans the next piece: `spans` is cleared and filled in order. The result is Pass or a fatal
    // verdict, which stays from then on (later feeds give no spans); no byte from the one that
    // decided it on is in a span.
    Verdict feed(const char* data, size_t size, std::vector<Span>& spans);

    // A new stream (a new connection): everything forgotten.
    void reset();

private:
    enum class Lex : uint8_t {
        Text,            // character data, inside a stanza or between stanzas
        Reference,       // after '&', up to ';'
        Open,            // after '<'
        StartName,       // the element name of a start tag
        EndName,         // the element name of an end tag, after "</"
        Space,           // white space inside a tag, before an attribute or the tag's end
        AttrName,        // an attribute's name
        AfterAttrName,   // white space before '='
        BeforeValue,     // after '=', before the opening quote
        Value,           // inside a quoted value
        AfterValue,      // after the closing quote: white space, '/', '?' or '>' must follow
        Slash,           // after the '/' of an empty-element tag
        Question,        // after the '?' that ends the XML declaration
        CDataMarker,     // "[CDATA[" after "<!"
        XmlMarker,       // "xml" after "<?"
        AfterXmlMarker,  // white space must follow
        CData,           // inside a CDATA section, up to "]]>"
    };
    enum class TagKind : uint8_t { Start, End, Declaration };

    // Counts n bytes from `at` towards the byte bound; false (and TooLarge) once past it.
    bool count(size_t at, size_t n);
    void fail(Verdict v, size_t at);  // fatal, decided at byte `at` of the piece
    void drop(Verdict v);             // leaves out the current stanza
    void mishandled(bool mayBeHeader);
    void tooManyNodes();
    void colonMisplaced(bool inName);
    void stanzaEnds(size_t at);  // at the '>' that brings the depth back to 0
    // Text, values and CDATA go in runs up to the next byte that matters; markup byte by byte.
    size_t textRun(size_t at);
    size_t valueRun(size_t at);
    size_t cdataRun(size_t at);
    void byteInMarkup(char c);
    void afterNameOrValue(char c);
    void beginReference(Lex returnTo);
    void beginTag(TagKind k);
    void nameByte(char c);
    void endName();
    void attrNameByte(char c);
    void endAttrName();
    void startTagEnds(bool empty);
    void endTag();

    size_t maxDepth;
    size_t maxBytes;
    Verdict verdict = Pass;
    // The piece being fed.
    const char* data = nullptr;
    size_t size = 0;
    size_t at = 0;         // the byte in markup being read
    size_t spanBegin = 0;  // of the span being built
    size_t tagBegin = 0;   // the current tag's '<' if in this piece, else 0
    std::vector<Span>* spans = nullptr;

    bool skipping = false;  // inside a dropped stanza: read to its end, nothing forwarded
    bool streamEnded = false;
    Lex lex = Lex::Text;
    Lex afterReference = Lex::Text;
    TagKind kind = TagKind::Start;
    size_t depth = 0;  // open elements of the current stanza; the stream root is not one
    size_t bytes = 0;  // of the current stanza, or of the current run or tag between stanzas
    size_t nodes = 0;  // elements and attributes of the current stanza
    // A hash of each open element's name, for the end tags: the parser fails on one that does not
    // match. Sized by the depth bound, not by the stream; unused while skipping.
    std::vector<uint64_t> openNames;
    uint64_t nameHash = 0;
    char quote = 0;
    size_t matched = 0;  // bytes of a marker, a name or a namespace compared so far
    size_t nameLength = 0;
    size_t colons = 0;  // in the name being read
    bool lastWasColon = false;
    bool attrNameStarted = false;
    char reference[8] = {};  // between '&' and ';': gloox fails on longer ones
    size_t referenceLength = 0;
    size_t closingBrackets = 0;  // of a possible "]]>"
    // Whether the tag is a stream header: named stream:stream, its last xmlns:stream the streams
    // namespace. gloox takes only such a tag as a new root; any other opens an element like a stanza.
    bool nameIsStream = false;
    size_t localMatched = 0;  // of "stream" after the name's last ':'
    bool localIsStream = false;
    bool hasPrefix = false;
    bool prefixIsStream = false;
    // gloox keeps the prefix of the last start tag that had one until the next element closes,
    // and gives it to an element named stream that has none.
    bool lastPrefixIsStream = false;
    bool attrIsNs = false;         // the attribute's name, so far, is a start of xmlns:stream
    bool attrIsStreamNs = false;   // named xmlns:stream, in a tag named stream:stream
    bool attrIsDefaultNs = false;  // named xmlns
    bool rootInStreamNs = false;   // the current stanza's root may be in the streams namespace
    bool valueIsStreamNs = false;
    bool declaresStreamNs = false;
};

}  // namespace skxmpp
