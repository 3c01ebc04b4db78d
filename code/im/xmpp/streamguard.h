// A guard on the plain XML stream a server sends, run before gloox's parser sees it: refuses a
// stanza nested too deeply for the stack that renders and frees it, a stanza (or a run between
// stanzas) larger than the parser should hold, and markup the parser mishandles. skxmpp::Client
// feeds it every decrypted and decompressed piece it hands the parser, and ends the connection
// on any verdict but Pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
        TooDeep,
        TooLarge,
        // Outside the plain XML servers write: comments, doctypes, processing instructions other
        // than the XML declaration, CDATA between stanzas, '<' or an unfinished reference in text
        // or a value, '"' inside '...', attributes not name='value', an element named stream
        // other than the stream's own. gloox rejects some of these only later or never and reads
        // some as elements (<?a> opens one), so the nesting it builds could not be followed.
        Malformed,
        TooManyNodes,
        Mishandled,
    };
    static bool isFatal(Verdict v) { return v == TooLarge || v == Malformed; }
    struct Span {
        size_t begin;
        size_t end;
        Verdict dropped;
    };
    Verdict feed(const char* data, size_t size, std::vector<Span>& spans) {
        spans.clear();
        const Verdict v = feed(data, size);
        if (v == Pass) spans.push_back({0, size, Pass});
        return v == Pass ? Pass : Malformed;
    }

    explicit StreamGuard(size_t maxDepth = kMaxStanzaDepth, size_t maxStanzaBytes = SKARVEL_XMPP_MAX_STANZA_BYTES);

    // Scans the next piece of the stream; once a verdict other than Pass is given it stays.
    Verdict feed(const char* data, size_t size);
    Verdict feed(const std::string& data) { return feed(data.data(), data.size()); }

    // A new stream (a new connection): everything forgotten.
    void reset();

private:
    enum class Lex : uint8_t {
        Text,           // character data, inside a stanza or between stanzas
        Reference,      // after '&', up to ';'
        Open,           // after '<'
        StartName,      // the element name of a start tag
        EndName,        // the element name of an end tag, after "</"
        Space,          // white space inside a tag, before an attribute or the tag's end
        AttrName,       // an attribute's name
        AfterAttrName,  // white space before '='
        BeforeValue,    // after '=', before the opening quote
        Value,          // inside a quoted value
        AfterValue,     // after the closing quote: white space, '/', '?' or '>' must follow
        Slash,          // after the '/' of an empty-element tag
        Question,       // after the '?' that ends the XML declaration
        CDataMarker,    // "[CDATA[" after "<!"
        XmlMarker,      // "xml" after "<?"
        CData,          // inside a CDATA section, up to "]]>"
    };
    enum class TagKind : uint8_t { Start, End, Declaration };

    bool count(size_t n);  // true once the current stanza or run has passed the byte bound
    Verdict refuse(Verdict v) { return verdict = v; }
    // Text, values and CDATA go in spans up to the next byte that matters; markup byte by byte.
    const char* textSpan(const char* p, const char* end);
    const char* valueSpan(const char* p, const char* end);
    const char* cdataSpan(const char* p, const char* end);
    void byteInMarkup(char c);
    void afterNameOrValue(char c);
    void beginReference(Lex returnTo);
    void beginTag(TagKind k);
    void nameByte(char c);
    void endName();
    void colonRule(char c, bool first);
    void attrNameByte(char c);
    void endAttrName();
    void startTagEnds(bool empty);
    void endTag();

    size_t maxDepth;
    size_t maxBytes;
    Verdict verdict = Pass;
    Lex lex = Lex::Text;
    Lex afterReference = Lex::Text;
    TagKind kind = TagKind::Start;
    size_t depth = 0;  // open elements of the current stanza; the stream root is not one
    size_t bytes = 0;  // of the current stanza, or of the current run or tag between stanzas
    size_t nodes = 0;  // elements and attributes of the current stanza
    char quote = 0;
    size_t matched = 0;  // bytes of a marker, a name or a namespace compared so far
    size_t nameLength = 0;
    size_t colons = 0;  // in the name being read
    bool lastWasColon = false;
    bool attrNameStarted = false;
    size_t referenceLength = 0;
    size_t closingBrackets = 0;  // of a possible "]]>"
    // Whether the tag is a stream header: named stream:stream, its last xmlns:stream the streams
    // namespace. gloox takes only such a tag as a new root; any other opens an element like a stanza.
    bool nameIsStream = false;
    size_t localMatched = 0;  // of "stream" after the name's last ':'
    bool localIsStream = false;
    bool attrIsStreamNs = false;
    bool valueIsStreamNs = false;
    bool declaresStreamNs = false;
};

}  // namespace skxmpp
