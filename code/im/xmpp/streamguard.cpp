#include "im/xmpp/streamguard.h"

#include <cstring>

namespace skxmpp {

namespace {

constexpr char kStreamName[] = "stream:stream";
constexpr char kStreamLocalName[] = "stream";
constexpr char kStreamNsAttr[] = "xmlns:stream";
constexpr char kStreamNs[] = "http://etherx.jabber.org/streams";
constexpr char kCDataMarker[] = "[CDATA[";
constexpr char kXmlMarker[] = "xml";
// Far longer than any reference a server writes; gloox buffers an unfinished one without end.
constexpr size_t kMaxReference = 32;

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

bool IsReferenceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

const char* Find(const char* p, const char* end, char c) {
    const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
    return found ? static_cast<const char*>(found) : end;
}

}  // namespace

StreamGuard::StreamGuard(size_t maxDepth, size_t maxStanzaBytes) : maxDepth(maxDepth), maxBytes(maxStanzaBytes) {}

void StreamGuard::reset() { *this = StreamGuard(maxDepth, maxBytes); }

StreamGuard::Verdict StreamGuard::feed(const char* data, size_t size) {
    const char* p = data;
    const char* end = data + size;
    while (p < end && verdict == Pass) {
        switch (lex) {
            case Lex::Text:
                p = textSpan(p, end);
                break;
            case Lex::Value:
                p = valueSpan(p, end);
                break;
            case Lex::CData:
                p = cdataSpan(p, end);
                break;
            default:
                if (count(1)) return refuse(TooLarge);
                byteInMarkup(*p++);
                break;
        }
    }
    return verdict;
}

bool StreamGuard::count(size_t n) {
    bytes += n;
    return bytes > maxBytes;
}

const char* StreamGuard::textSpan(const char* p, const char* end) {
    const char* lt = Find(p, end, '<');
    const char* special = Find(p, lt, '&');
    if (count(static_cast<size_t>(special - p))) {
        refuse(TooLarge);
        return end;
    }
    if (special == end) return end;
    if (*special == '<' && depth == 0) bytes = nodes = 0;  // a tag between stanzas counts from its own '<'
    if (count(1)) {
        refuse(TooLarge);
        return end;
    }
    if (*special == '&') {
        beginReference(Lex::Text);
    } else {
        lex = Lex::Open;
    }
    return special + 1;
}

const char* StreamGuard::valueSpan(const char* p, const char* end) {
    const char* special = Find(p, Find(p, Find(p, end, quote), '<'), '&');
    // gloox ends a value at any '"', also one inside '...', and reads on in the tag from there.
    if (quote == '\'') special = Find(p, special, '"');
    const size_t n = static_cast<size_t>(special - p);
    if (valueIsStreamNs) {
        valueIsStreamNs = matched + n <= Length(kStreamNs) && std::memcmp(kStreamNs + matched, p, n) == 0;
        matched += n;
    }
    if (count(n + (special < end ? 1 : 0))) {
        refuse(TooLarge);
        return end;
    }
    if (special == end) return end;
    if (*special == quote) {
        if (attrIsStreamNs) declaresStreamNs = valueIsStreamNs && matched == Length(kStreamNs);
        lex = Lex::AfterValue;
    } else if (*special == '&') {
        valueIsStreamNs = false;  // gloox would decode it; a header written so is not taken as one
        beginReference(Lex::Value);
    } else {
        refuse(Malformed);  // '<', or '"' inside '...'
    }
    return special + 1;
}

const char* StreamGuard::cdataSpan(const char* p, const char* end) {
    if (closingBrackets == 0) {
        const char* bracket = Find(p, end, ']');
        if (count(static_cast<size_t>(bracket - p) + (bracket < end ? 1 : 0))) {
            refuse(TooLarge);
            return end;
        }
        if (bracket < end) closingBrackets = 1;
        return bracket < end ? bracket + 1 : end;
    }
    const char c = *p;
    if (count(1)) {
        refuse(TooLarge);
        return end;
    }
    if (c == ']') {
        closingBrackets = 2;
    } else if (c == '>' && closingBrackets == 2) {
        closingBrackets = 0;
        lex = Lex::Text;
    } else {
        closingBrackets = 0;
    }
    return p + 1;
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
    nameIsStream = true;
    localMatched = 0;
    localIsStream = true;
    declaresStreamNs = false;
}

// A name holds at most one ':', and neither starts nor ends with it: gloox splits others its own
// way (an attribute named xmlns:x:stream redeclares the prefix stream), so the elements and roots
// it would build could not be followed.
void StreamGuard::colonRule(char c, bool first) {
    if (c == ':' && (first || ++colons > 1)) refuse(Malformed);
    lastWasColon = c == ':';
}

void StreamGuard::nameByte(char c) {
    colonRule(c, nameLength == 0);
    ++nameLength;
    if (nameIsStream) nameIsStream = matched < Length(kStreamName) && c == kStreamName[matched++];
    if (c == ':') {
        localMatched = 0;
        localIsStream = true;
    } else if (localIsStream) {
        localIsStream = localMatched < Length(kStreamLocalName) && c == kStreamLocalName[localMatched++];
    }
}

void StreamGuard::endName() {
    if (lastWasColon) refuse(Malformed);
    nameIsStream = nameIsStream && matched == Length(kStreamName);
    localIsStream = localIsStream && localMatched == Length(kStreamLocalName);
}

void StreamGuard::attrNameByte(char c) {
    colonRule(c, !attrNameStarted);
    attrNameStarted = true;
    if (attrIsStreamNs) attrIsStreamNs = matched < Length(kStreamNsAttr) && c == kStreamNsAttr[matched++];
}

void StreamGuard::endAttrName() {
    if (lastWasColon) refuse(Malformed);
    attrIsStreamNs = attrIsStreamNs && matched == Length(kStreamNsAttr);
    if (++nodes > kMaxStanzaNodes) refuse(TooLarge);
}

void StreamGuard::byteInMarkup(char c) {
    switch (lex) {
        case Lex::Reference:
            if (c == ';' && referenceLength > 0) {
                lex = afterReference;
            } else if (!IsReferenceChar(c) || ++referenceLength > kMaxReference) {
                refuse(Malformed);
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
                if (depth == 0) refuse(Malformed);
            } else if (c == '?' && depth == 0) {
                beginTag(TagKind::Declaration);
                lex = Lex::XmlMarker;
            } else if (IsNameChar(c)) {
                beginTag(TagKind::Start);
                nameByte(c);
                lex = Lex::StartName;
            } else {
                refuse(Malformed);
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
                refuse(Malformed);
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
                attrIsStreamNs = kind == TagKind::Start && depth == 0 && nameIsStream;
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
                refuse(Malformed);
            }
            return;
        case Lex::AfterAttrName:
            if (c == '=') {
                lex = Lex::BeforeValue;
            } else if (!IsSpace(c)) {
                refuse(Malformed);
            }
            return;
        case Lex::BeforeValue:
            if (c == '\'' || c == '"') {
                quote = c;
                matched = 0;
                valueIsStreamNs = attrIsStreamNs;
                lex = Lex::Value;
            } else if (!IsSpace(c)) {
                refuse(Malformed);
            }
            return;
        case Lex::Slash:
            if (c == '>') {
                startTagEnds(true);
            } else {
                refuse(Malformed);
            }
            return;
        case Lex::Question:
            if (c == '>') {
                lex = Lex::Text;
                bytes = nodes = 0;  // declarations come only between stanzas
            } else {
                refuse(Malformed);
            }
            return;
        case Lex::CDataMarker:
            if (c != kCDataMarker[matched]) {
                refuse(Malformed);  // a comment or a doctype
            } else if (++matched == Length(kCDataMarker)) {
                closingBrackets = 0;
                lex = Lex::CData;
            }
            return;
        case Lex::XmlMarker:
            if (c != kXmlMarker[matched]) {
                refuse(Malformed);  // a processing instruction; gloox reads some as start tags
            } else if (++matched == Length(kXmlMarker)) {
                lex = Lex::AfterValue;  // white space must follow
            }
            return;
        case Lex::Text:
        case Lex::Value:
        case Lex::CData:
            return;  // scanned in spans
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
        refuse(Malformed);
    }
}

void StreamGuard::startTagEnds(bool empty) {
    lex = Lex::Text;
    if (depth == 0 && !empty && nameIsStream && declaresStreamNs) {
        bytes = nodes = 0;  // a stream header, sent again after STARTTLS and SASL: between stanzas still
        return;
    }
    if (localIsStream) {
        // gloox takes an element named stream for the stream's own by what state its parser was
        // left in: kept open for good, or closing all that is open. No stanza carries one.
        refuse(Malformed);
    } else if (depth + 1 > maxDepth) {
        refuse(TooDeep);  // an empty element opens nothing, but is itself one level deeper
    } else if (++nodes > kMaxStanzaNodes) {
        refuse(TooLarge);
    } else if (!empty) {
        ++depth;
    }
    if (depth == 0) bytes = nodes = 0;
}

void StreamGuard::endTag() {
    lex = Lex::Text;
    if (localIsStream) {
        if (depth > 0) refuse(Malformed);  // gloox closes nothing here
    } else if (depth > 0) {
        --depth;
    }
    if (depth == 0) bytes = nodes = 0;
}

}  // namespace skxmpp
