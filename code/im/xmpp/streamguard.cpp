#include "im/xmpp/streamguard.h"

#include <algorithm>
#include <cstring>

namespace skxmpp {

namespace {

constexpr char kStreamName[] = "stream:stream";
constexpr char kStreamLocalName[] = "stream";
constexpr char kStreamNsAttr[] = "xmlns:stream";
constexpr char kDefaultNsAttr[] = "xmlns";
constexpr char kStreamNs[] = "http://etherx.jabber.org/streams";
constexpr char kCDataMarker[] = "[CDATA[";
constexpr char kXmlMarker[] = "xml";
constexpr const char* kEntities[] = {"amp", "lt", "gt", "apos", "quot"};
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

template <size_t N>
constexpr size_t Length(const char (&)[N]) {
    return N - 1;
}

// gloox's white space; it takes \v and \f as part of a name.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameChar(char c) {
    switch (c) {
        case '/':
        case '>':
        case '<':
        case '=':
        case '\'':
        case '"':
        case '&':
        case '?':
        case '!':
        case '\0':
            return false;
        default:
            return !IsSpace(c);
    }
}

// gloox fails on these in an element's name, not in an attribute's: control characters and bytes
// no UTF-8 holds.
bool IsRefusedInElementName(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0xc0 || b == 0xc1 || b >= 0xf5;
}

bool IsReferenceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

int DigitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What gloox 1.0.24 decodes (it fails on any other reference): the five entities, and character
// references to characters of the basic plane XML allows.
bool IsDecodedReference(const char* s, size_t n) {
    if (n == 0) return false;
    if (s[0] != '#') {
        for (const char* entity : kEntities) {
            if (std::strlen(entity) == n && std::memcmp(entity, s, n) == 0) return true;
        }
        return false;
    }
    const bool hex = n > 1 && (s[1] == 'x' || s[1] == 'X');
    const size_t first = hex ? 2 : 1;
    if (first == n) return false;
    uint32_t value = 0;  // at most 7 digits: no overflow
    for (size_t i = first; i < n; ++i) {
        const int digit = DigitValue(s[i], hex);
        if (digit < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    return value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
           (value >= 0xE000 && value <= 0xFFFD);
}

size_t Find(const char* data, size_t from, size_t to, char c) {
    const void* found = std::memchr(data + from, c, to - from);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - data) : to;
}

}  // namespace

StreamGuard::StreamGuard(size_t maxDepth, size_t maxStanzaBytes)
    : maxDepth(maxDepth), maxBytes(maxStanzaBytes), openNames(maxDepth) {}

void StreamGuard::reset() { *this = StreamGuard(maxDepth, maxBytes); }

StreamGuard::Verdict StreamGuard::feed(const char* piece, size_t pieceSize, std::vector<Span>& out) {
    out.clear();
    if (verdict != Pass) return verdict;
    data = piece;
    size = pieceSize;
    spans = &out;
    spanBegin = 0;
    tagBegin = 0;
    size_t p = 0;
    while (p < size && verdict == Pass) {
        switch (lex) {
            case Lex::Text:
                p = textRun(p);
                break;
            case Lex::Value:
                p = valueRun(p);
                break;
            case Lex::CData:
                p = cdataRun(p);
                break;
            default:
                at = p;
                if (!count(p, 1)) break;
                byteInMarkup(data[p++]);
                break;
        }
    }
    if (verdict == Pass && !skipping && spanBegin < size) out.push_back({spanBegin, size, Pass});
    data = nullptr;
    spans = nullptr;
    return verdict;
}

bool StreamGuard::count(size_t from, size_t n) {
    const size_t room = maxBytes - bytes;
    if (n > room) {
        fail(TooLarge, from + room);
        return false;
    }
    bytes += n;
    return true;
}

void StreamGuard::fail(Verdict v, size_t where) {
    if (verdict != Pass) return;
    if (!skipping && where > spanBegin) spans->push_back({spanBegin, where, Pass});
    verdict = v;
}

// The span ends before the offending tag, so that the parser never completes it; the rest of the
// stanza is read in step, nothing of it forwarded, up to its end.
void StreamGuard::drop(Verdict v) {
    if (verdict != Pass || skipping) return;
    spans->push_back({spanBegin, std::max(spanBegin, tagBegin), v});
    skipping = true;
}

// A stream header or the XML declaration cannot be left out like a stanza.
void StreamGuard::mishandled(bool mayBeHeader) {
    if (skipping) return;
    if (mayBeHeader && (kind == TagKind::Declaration || (kind == TagKind::Start && depth == 0 && nameIsStream))) {
        fail(Malformed, at);
    } else {
        drop(Mishandled);
    }
}

void StreamGuard::tooManyNodes() {
    if (kind == TagKind::Declaration || (kind == TagKind::Start && depth == 0 && nameIsStream)) {
        fail(TooLarge, at);
    } else {
        drop(TooManyNodes);
    }
}

// A name holds at most one ':', and neither starts nor ends with it: gloox fails on a second one
// and drops or renames the others (an attribute named xmlns:x:stream redeclares the prefix
// stream). An end tag so named matches no start tag that reached the parser.
void StreamGuard::colonMisplaced(bool inName) {
    if (skipping) return;
    if (kind == TagKind::End) {
        fail(Malformed, at);
    } else {
        mishandled(!inName);
    }
}

void StreamGuard::stanzaEnds(size_t where) {
    bytes = nodes = 0;
    lastPrefixIsStream = false;  // as in the fresh parser that follows a dropped stanza
    if (skipping) {
        skipping = false;
        spanBegin = where + 1;
    }
}

size_t StreamGuard::textRun(size_t from) {
    const size_t lt = Find(data, from, size, '<');
    if (depth == 0) {
        // Servers send only white space between stanzas; gloox fails on other text right after
        // a header, and in the fresh parser that follows a dropped stanza.
        size_t other = from;
        while (other < lt && IsSpace(data[other])) ++other;
        if (other < lt) {
            if (count(from, other - from)) fail(Malformed, other);
            return size;
        }
    }
    const size_t special = Find(data, from, lt, '&');
    if (!count(from, special - from) || special == size) return size;
    if (data[special] == '<' && depth == 0) bytes = nodes = 0;  // a tag between stanzas counts from its own '<'
    if (!count(special, 1)) return size;
    if (data[special] == '&') {
        beginReference(Lex::Text);
    } else if (streamEnded) {
        fail(Malformed, special);  // gloox fails on a new header after the stream's end
    } else {
        tagBegin = special;
        lex = Lex::Open;
    }
    return special + 1;
}

size_t StreamGuard::valueRun(size_t from) {
    size_t special = Find(data, from, Find(data, from, Find(data, from, size, quote), '<'), '&');
    // gloox ends a value at any '"', also one inside '...', and reads on in the tag from there.
    if (quote == '\'' && !skipping) special = Find(data, from, special, '"');
    const size_t n = special - from;
    if (valueIsStreamNs) {
        valueIsStreamNs = matched + n <= Length(kStreamNs) && std::memcmp(kStreamNs + matched, data + from, n) == 0;
        matched += n;
    }
    if (!count(from, n) || special == size) return size;
    at = special;
    if (!count(special, 1)) return size;
    const char c = data[special];
    if (c == quote) {
        const bool isStreamNs = valueIsStreamNs && matched == Length(kStreamNs);
        if (attrIsStreamNs) declaresStreamNs = isStreamNs;
        if (attrIsDefaultNs && isStreamNs) rootInStreamNs = true;
        lex = Lex::AfterValue;
    } else if (c == '&') {
        valueIsStreamNs = false;                     // gloox would decode it; a header written so is not taken as one
        if (attrIsDefaultNs) rootInStreamNs = true;  // nor is such a stanza taken for safe
        beginReference(Lex::Value);
    } else if (c == '"') {
        valueIsStreamNs = false;
        mishandled(true);  // the value goes on, as XML reads it
    } else {
        fail(Malformed, special);  // '<'
    }
    return special + 1;
}

size_t StreamGuard::cdataRun(size_t from) {
    if (closingBrackets == 0) {
        const size_t bracket = Find(data, from, size, ']');
        if (!count(from, bracket - from) || bracket == size) return size;
        if (!count(bracket, 1)) return size;
        closingBrackets = 1;
        return bracket + 1;
    }
    const char c = data[from];
    if (!count(from, 1)) return size;
    if (c == ']') {
        closingBrackets = 2;
    } else if (c == '>' && closingBrackets == 2) {
        closingBrackets = 0;
        lex = Lex::Text;
    } else {
        closingBrackets = 0;
    }
    return from + 1;
}

void StreamGuard::beginReference(Lex returnTo) {
    afterReference = returnTo;
    referenceLength = 0;
    lex = Lex::Reference;
}

void StreamGuard::beginTag(TagKind k) {
    kind = k;
    nameLength = 0;
    colons = 0;
    lastWasColon = false;
    matched = 0;
    nameHash = kFnvOffset;
    nameIsStream = true;
    localMatched = 0;
    localIsStream = true;
    hasPrefix = false;
    prefixIsStream = false;
    declaresStreamNs = false;
}

void StreamGuard::nameByte(char c) {
    if (IsRefusedInElementName(c)) fail(Malformed, at);
    if (c == ':' && (nameLength == 0 || ++colons > 1)) colonMisplaced(true);
    lastWasColon = c == ':';
    ++nameLength;
    nameHash = (nameHash ^ static_cast<unsigned char>(c)) * kFnvPrime;
    if (nameIsStream) nameIsStream = matched < Length(kStreamName) && c == kStreamName[matched++];
    if (c == ':') {
        if (!hasPrefix) prefixIsStream = localIsStream && localMatched == Length(kStreamLocalName);
        hasPrefix = true;
        localMatched = 0;
        localIsStream = true;
    } else if (localIsStream) {
        localIsStream = localMatched < Length(kStreamLocalName) && c == kStreamLocalName[localMatched++];
    }
}

void StreamGuard::endName() {
    if (lastWasColon) colonMisplaced(true);
    nameIsStream = nameIsStream && matched == Length(kStreamName);
    localIsStream = localIsStream && localMatched == Length(kStreamLocalName);
    if (kind != TagKind::Start || skipping) return;
    // Measured on gloox 1.0.24: inside a stanza an element named stream whose prefix is stream,
    // its own or one left from an earlier tag, is taken for a new stream root or the stream's end,
    // whatever namespace the prefix has.
    // An element named stream, whatever its prefix, is taken for a new stream root inside a
    // stanza whose root is in the streams namespace: one with the prefix stream, or one that
    // declares it (here: any prefix, any xmlns that may be it).
    const bool streamPrefix = hasPrefix ? prefixIsStream : lastPrefixIsStream;
    if (hasPrefix) lastPrefixIsStream = prefixIsStream;
    if (depth == 0) rootInStreamNs = hasPrefix;
    if (depth > 0 && localIsStream && (streamPrefix || rootInStreamNs)) mishandled(false);
}

void StreamGuard::attrNameByte(char c) {
    if (c == ':' && (!attrNameStarted || ++colons > 1)) colonMisplaced(false);
    lastWasColon = c == ':';
    attrNameStarted = true;
    if (attrIsNs) attrIsNs = matched < Length(kStreamNsAttr) && c == kStreamNsAttr[matched++];
}

void StreamGuard::endAttrName() {
    if (lastWasColon) colonMisplaced(false);
    attrIsStreamNs = attrIsNs && matched == Length(kStreamNsAttr) && nameIsStream;
    attrIsDefaultNs = attrIsNs && matched == Length(kDefaultNsAttr);
    if (!skipping && ++nodes > kMaxStanzaNodes) tooManyNodes();
}

void StreamGuard::byteInMarkup(char c) {
    switch (lex) {
        case Lex::Reference:
            if (c == ';') {
                if (IsDecodedReference(reference, referenceLength)) {
                    lex = afterReference;
                } else {
                    fail(Malformed, at);
                }
            } else if (!IsReferenceChar(c) || referenceLength == sizeof reference) {
                fail(Malformed, at);  // gloox would buffer an unfinished one without end
            } else {
                reference[referenceLength++] = c;
            }
            return;
        case Lex::Open:
            if (c == '/') {
                beginTag(TagKind::End);
                lex = Lex::EndName;
            } else if (c == '!') {
                matched = 0;
                lex = Lex::CDataMarker;
                // Between stanzas gloox holds CDATA with the text around it until the next tag, so
                // the run would not end here. Servers send only white space between stanzas.
                if (depth == 0) fail(Malformed, at);
            } else if (c == '?' && depth == 0) {
                beginTag(TagKind::Declaration);
                lex = Lex::XmlMarker;
            } else if (IsNameChar(c)) {
                beginTag(TagKind::Start);
                nameByte(c);
                lex = Lex::StartName;
            } else {
                fail(Malformed, at);
            }
            return;
        case Lex::StartName:
            if (IsNameChar(c)) {
                nameByte(c);
                return;
            }
            endName();
            afterNameOrValue(c);
            return;
        case Lex::EndName:
            if (IsNameChar(c)) {
                nameByte(c);
            } else if (c == '>' && nameLength > 0) {
                endName();
                endTag();
            } else {
                fail(Malformed, at);
            }
            return;
        case Lex::AfterValue:
            afterNameOrValue(c);
            return;
        case Lex::Space:
            if (IsNameChar(c)) {
                matched = 0;
                colons = 0;
                lastWasColon = false;
                attrNameStarted = false;
                attrIsNs = kind == TagKind::Start && depth == 0 && !skipping;
                attrNameByte(c);
                lex = Lex::AttrName;
            } else {
                afterNameOrValue(c);
            }
            return;
        case Lex::AttrName:
            if (IsNameChar(c)) {
                attrNameByte(c);
                return;
            }
            endAttrName();
            if (c == '=') {
                lex = Lex::BeforeValue;
            } else if (IsSpace(c)) {
                lex = Lex::AfterAttrName;
            } else {
                fail(Malformed, at);
            }
            return;
        case Lex::AfterAttrName:
            if (c == '=') {
                lex = Lex::BeforeValue;
            } else if (!IsSpace(c)) {
                fail(Malformed, at);
            }
            return;
        case Lex::BeforeValue:
            if (c == '\'' || c == '"') {
                quote = c;
                matched = 0;
                valueIsStreamNs = attrIsStreamNs || attrIsDefaultNs;
                lex = Lex::Value;
            } else if (!IsSpace(c)) {
                fail(Malformed, at);
            }
            return;
        case Lex::Slash:
            if (c == '>') {
                startTagEnds(true);
            } else {
                fail(Malformed, at);
            }
            return;
        case Lex::Question:
            if (c == '>') {
                lex = Lex::Text;
                bytes = nodes = 0;  // declarations come only between stanzas
                lastPrefixIsStream = false;
            } else {
                fail(Malformed, at);
            }
            return;
        case Lex::CDataMarker:
            if (c != kCDataMarker[matched]) {
                fail(Malformed, at);  // a comment or a doctype
            } else if (++matched == Length(kCDataMarker)) {
                closingBrackets = 0;
                lex = Lex::CData;
            }
            return;
        case Lex::XmlMarker:
            if (c != kXmlMarker[matched]) {
                fail(Malformed, at);  // a processing instruction; gloox reads some as start tags
            } else if (++matched == Length(kXmlMarker)) {
                lex = Lex::AfterXmlMarker;
            }
            return;
        case Lex::AfterXmlMarker:
            if (IsSpace(c)) {
                lex = Lex::Space;
            } else {
                fail(Malformed, at);  // gloox fails on <?xml?>
            }
            return;
        case Lex::Text:
        case Lex::Value:
        case Lex::CData:
            return;  // scanned in runs
    }
}

// After the element name, after white space, or after a value's closing quote.
void StreamGuard::afterNameOrValue(char c) {
    const bool declaration = kind == TagKind::Declaration;
    if (IsSpace(c)) {
        lex = Lex::Space;
    } else if (c == '/' && !declaration) {
        lex = Lex::Slash;
    } else if (c == '>' && !declaration) {
        startTagEnds(false);
    } else if (c == '?' && declaration) {
        lex = Lex::Question;
    } else {
        fail(Malformed, at);
    }
}

void StreamGuard::startTagEnds(bool empty) {
    lex = Lex::Text;
    if (!skipping) {
        if (depth == 0 && !empty && nameIsStream && declaresStreamNs) {
            bytes = nodes = 0;  // a stream header, sent again after STARTTLS and SASL: between stanzas still
            lastPrefixIsStream = false;
            return;
        }
        if (depth == 0 && localIsStream) {
            // gloox takes an element named stream between stanzas for the stream's own by what
            // state its parser was left in. No server sends one but its header.
            fail(Malformed, at);
            return;
        }
        if (depth + 1 > maxDepth) {
            drop(TooDeep);  // an empty element opens nothing, but is itself one level deeper
        } else if (++nodes > kMaxStanzaNodes) {
            tooManyNodes();
        }
    }
    if (!empty) {
        if (!skipping) openNames[depth] = nameHash;
        ++depth;
        return;
    }
    lastPrefixIsStream = false;
    if (depth == 0) stanzaEnds(at);
}

void StreamGuard::endTag() {
    lex = Lex::Text;
    if (depth == 0) {
        // Only the stream's own end closes anything here, and nothing may follow it.
        if (nameIsStream) {
            streamEnded = true;
        } else {
            fail(Malformed, at);
        }
        return;
    }
    // gloox fails on an end tag that does not match; one inside a dropped stanza is counted
    // only, as the server wrote the stanza well-formed.
    if (!skipping && openNames[depth - 1] != nameHash) {
        fail(Malformed, at);
        return;
    }
    --depth;
    lastPrefixIsStream = false;
    if (depth == 0) stanzaEnds(at);
}

}  // namespace skxmpp
