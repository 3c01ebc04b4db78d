#include "plugin/jsonnumbers.h"

#include "plugin/logging.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

// A number token of the text, and the value it reads as.
struct NumberToken {
    size_t start;
    Json::Value value;
};

locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// Where jsoncpp's tokenizer ends a number that starts at `p` (a sign or a digit).
const char* NumberEnd(const char* p, const char* end) {
    ++p;
    auto digits = [&] {
        while (p < end && *p >= '0' && *p <= '9') ++p;
    };
    digits();
    if (p < end && *p == '.') {
        ++p;
        digits();
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        digits();
    }
    return p;
}

// The value of a number token, typed as jsoncpp types it: a plain integer is Int64
// (UInt64 above the Int64 range), everything else, and an integer too large for
// 64 bits, is a real.
bool DecodeNumber(const char* begin, const char* end, Json::Value& value) {
    bool isReal = false;
    for (const char* p = begin; p < end; ++p)
        if (*p == '.' || *p == 'e' || *p == 'E' || *p == '+' || (*p == '-' && p != begin)) isReal = true;
    if (!isReal) {
        const bool negative = *begin == '-';
        const char* digits = begin + negative;
        if (digits == end) return false;
        uint64_t magnitude = 0;
        const auto [ptr, ec] = std::from_chars(digits, end, magnitude);
        const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : UINT64_MAX;
        if (ec == std::errc() && ptr == end && magnitude <= limit) {
            if (negative)
                value = Json::Value(Json::Int64(-static_cast<int64_t>(magnitude - 1) - 1));
            else if (magnitude <= uint64_t(INT64_MAX))
                value = Json::Value(Json::Int64(magnitude));
            else
                value = Json::Value(Json::UInt64(magnitude));
            return true;
        }
    }
    double real = 0;
    if (!JsonDecodeReal(begin, end, real)) return false;
    value = Json::Value(real);
    return true;
}

// Finds every number token outside strings and comments, decodes it, and overwrites it
// in `masked` with "0" and blanks, so that jsoncpp never converts a number itself.
bool MaskNumbers(std::string& masked, std::vector<NumberToken>& tokens, size_t& badStart, size_t& badEnd) {
    const char* const base = masked.data();
    const char* const end = base + masked.size();
    const char* p = base;
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            for (++p; p < end && *p != '"'; ++p)
                if (*p == '\\' && p + 1 < end) ++p;
            if (p < end) ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '/') {
            while (p < end && *p != '\n' && *p != '\r') ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            const char* close = nullptr;
            for (const char* q = p + 2; q + 1 < end; ++q)
                if (q[0] == '*' && q[1] == '/') {
                    close = q;
                    break;
                }
            p = close ? close + 2 : end;
        } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
            // jsoncpp also reads "+1.5" as a number; left to it, the masked "+0" would read as 0.
            const char* tokenEnd = NumberEnd(p, end);
            NumberToken token{static_cast<size_t>(p - base), Json::Value()};
            // "1-2" and "1+2" are two tokens, and masked they would merge into one number.
            const bool runsOn = tokenEnd < end && (*tokenEnd == '-' || *tokenEnd == '+');
            if (runsOn) tokenEnd = NumberEnd(tokenEnd, end);
            if (runsOn || !DecodeNumber(p, tokenEnd, token.value)) {
                badStart = token.start;
                badEnd = static_cast<size_t>(tokenEnd - base);
                return false;
            }
            char* w = &masked[token.start];
            tokens.push_back(std::move(token));
            *w++ = '0';
            std::fill(w, &masked[static_cast<size_t>(tokenEnd - base)], ' ');
            p = tokenEnd;
        } else {
            ++p;
        }
    }
    return true;
}

// Puts the decoded numbers back in place of the "0"s, found by their offset in the text.
void RestoreNumbers(Json::Value& value, const std::vector<NumberToken>& tokens) {
    if (value.isArray() || value.isObject()) {
        for (Json::Value& child : value) RestoreNumbers(child, tokens);
        return;
    }
    if (!value.isNumeric()) return;
    const size_t start = static_cast<size_t>(value.getOffsetStart());
    const auto it = std::lower_bound(tokens.begin(), tokens.end(), start,
                                     [](const NumberToken& t, size_t s) { return t.start < s; });
    if (it != tokens.end() && it->start == start) value = it->value;
}

std::unique_ptr<Json::CharReader> NewReader() {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Line and column (from 1) of an offset, as jsoncpp reports them.
std::string Position(const char* begin, size_t offset) {
    int line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (begin[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "* Line " + std::to_string(line) + ", Column " + std::to_string(offset - lineStart + 1) + "\n";
}

}  // namespace

bool JsonDecodeReal(const char* begin, const char* end, double& value) {
    const size_t length = static_cast<size_t>(end - begin);
    if (length == 0) return false;
    char shortCopy[33];
    std::string longCopy;
    const char* text = shortCopy;
    if (length <= 32) {
        memcpy(shortCopy, begin, length);
        shortCopy[length] = 0;
    } else {
        longCopy.assign(begin, length);
        text = longCopy.c_str();
    }
    char* stop = nullptr;
    const double converted = strtod_l(text, &stop, CLocale());
    if (stop != text + length || !std::isfinite(converted)) return false;
    value = converted;
    return true;
}

std::string JsonRealText(double value) {
    // What jsoncpp writes for values JSON cannot hold.
    if (std::isnan(value)) return "null";
    if (std::isinf(value)) return value < 0 ? "-1e+9999" : "1e+9999";
    char text[40];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 16);
    *result.ptr = 0;
    if (strchr(text, ',')) FatalError(2, "sprintf/locale problem: %f written out to string as \"%s\"\n", value, text);
    return text;
}

bool JsonRead(const char* begin, const char* end, Json::Value& root, std::string* errors) {
    std::string masked(begin, end);
    std::vector<NumberToken> tokens;
    size_t badStart = 0, badEnd = 0;
    if (!MaskNumbers(masked, tokens, badStart, badEnd)) {
        if (errors)
            *errors = Position(begin, badStart) + "  '" + std::string(begin + badStart, begin + badEnd) +
                      "' is not a number.\n";
        return false;
    }
    Json::Value parsed;
    std::string readerErrors;
    bool parsedWell = false;
    try {
        parsedWell = NewReader()->parse(masked.data(), masked.data() + masked.size(), &parsed, &readerErrors);
    } catch (const std::exception& e) {
        // jsoncpp throws for nesting beyond its stack limit: a parse failure like any other.
        readerErrors = e.what();
    }
    if (!parsedWell) {
        if (errors) *errors = readerErrors;
        return false;
    }
    RestoreNumbers(parsed, tokens);
    root.swap(parsed);
    return true;
}

bool JsonRead(const std::string& text, Json::Value& root, std::string* errors) {
    return JsonRead(text.data(), text.data() + text.size(), root, errors);
}

namespace {

// One code point of UTF-8 text; a malformed sequence reads as U+FFFD and uses one byte.
unsigned NextCodepoint(const char*& p, const char* end) {
    const unsigned lead = static_cast<unsigned char>(*p);
    int extra = lead < 0x80                   ? 0
                : lead >= 0xC2 && lead < 0xE0 ? 1
                : lead >= 0xE0 && lead < 0xF0 ? 2
                : lead >= 0xF0 && lead < 0xF5 ? 3
                                              : -1;
    if (extra < 0 || end - p <= extra) return extra == 0 ? lead : 0xFFFD;
    unsigned cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        const unsigned c = static_cast<unsigned char>(p[i]);
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    static const unsigned smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    p += extra;
    return cp;
}

void AppendHex(std::string& out, unsigned u) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
}

// A string as jsoncpp writes it: the usual backslash escapes, other control
// characters and everything beyond ASCII as \u escapes (pairs above U+FFFF).
std::string Quoted(const char* begin, const char* end) {
    std::string out = "\"";
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                unsigned cp = NextCodepoint(p, end);
                if (cp >= 0x20 && cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {
                    AppendHex(out, cp);
                } else {
                    cp -= 0x10000;
                    AppendHex(out, 0xD800 + ((cp >> 10) & 0x3FF));
                    AppendHex(out, 0xDC00 + (cp & 0x3FF));
                }
            }
        }
    }
    return out += '"';
}

std::string Quoted(const std::string& text) { return Quoted(text.data(), text.data() + text.size()); }

// Every value that is not an array or an object.
std::string ScalarText(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
            return std::to_string(value.asLargestInt());
        case Json::uintValue:
            return std::to_string(value.asLargestUInt());
        case Json::realValue:
            return JsonRealText(value.asDouble());
        case Json::booleanValue:
            return value.asBool() ? "true" : "false";
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            return value.getString(&begin, &end) ? Quoted(begin, end) : std::string("\"\"");
        }
        default:
            return "null";
    }
}

void WriteCompact(const Json::Value& value, std::string& out) {
    if (value.isArray()) {
        out += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (i > 0) out += ',';
            WriteCompact(value[i], out);
        }
        out += ']';
    } else if (value.isObject()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            out += Quoted(it.name());
            out += ':';
            WriteCompact(*it, out);
        }
        out += '}';
    } else {
        out += ScalarText(value);
    }
}

// jsoncpp's two styled layouts. The indented one (its StyledWriter): an opening bracket stays
// after a member name. The log one (its StyledStreamWriter): an object's or array's opening
// bracket after a member name goes on a line of its own. In both an array of scalars stays on one
// line while that line is shorter than the margin.
class StyledWriter {
public:
    StyledWriter(const char* indentUnit, bool bracketsOnOwnLine) : unit_(indentUnit), ownLine_(bracketsOnOwnLine) {}

    std::string Write(const Json::Value& root) {
        indented_ = true;
        WriteValue(root);
        return document_ += '\n';
    }

private:
    static constexpr size_t kRightMargin = 74;

    void WriteValue(const Json::Value& value) {
        if (value.isArray()) {
            WriteArray(value);
        } else if (value.isObject()) {
            if (value.empty()) {
                Push("{}");
                return;
            }
            WriteWithIndent("{");
            indent_ += unit_;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it != value.begin()) document_ += ',';
                WriteWithIndent(Quoted(it.name()));
                document_ += " : ";
                WriteValue(*it);
            }
            Unindent();
            WriteWithIndent("}");
        } else {
            Push(ScalarText(value));
        }
    }

    void WriteArray(const Json::Value& value) {
        const Json::ArrayIndex size = value.size();
        if (size == 0) {
            Push("[]");
            return;
        }
        std::vector<std::string> children;
        if (!OneLine(value, children)) {
            WriteWithIndent("[");
            indent_ += unit_;
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) document_ += ',';
                if (!children.empty()) {
                    WriteWithIndent(children[i]);
                } else if (ownLine_) {
                    if (!indented_) WriteIndent();
                    indented_ = true;
                    WriteValue(value[i]);
                    indented_ = false;
                } else {
                    WriteIndent();
                    WriteValue(value[i]);
                }
            }
            Unindent();
            WriteWithIndent("]");
            return;
        }
        std::string line = "[ ";
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (i > 0) line += ", ";
            line += children[i];
        }
        Push(line + " ]");
    }

    // Whether the array fits on one line; fills `children` with the texts of its
    // elements when they are all scalars or empty containers.
    static bool OneLine(const Json::Value& value, std::vector<std::string>& children) {
        const Json::ArrayIndex size = value.size();
        if (size_t{size} * 3 >= kRightMargin) return false;
        for (const Json::Value& child : value)
            if ((child.isArray() || child.isObject()) && !child.empty()) return false;
        size_t lineLength = 4 + (size - 1) * 2;
        for (const Json::Value& child : value) {
            children.push_back(child.isArray() ? "[]" : child.isObject() ? "{}" : ScalarText(child));
            lineLength += children.back().size();
        }
        return lineLength < kRightMargin;
    }

    void Push(const std::string& text) { document_ += text; }
    void Unindent() { indent_.resize(indent_.size() - unit_.size()); }

    void WriteIndent() {
        if (ownLine_) {
            document_ += '\n';
        } else if (!document_.empty()) {
            const char last = document_.back();
            if (last == ' ') return;
            if (last != '\n') document_ += '\n';
        }
        document_ += indent_;
    }

    void WriteWithIndent(const std::string& text) {
        if (!ownLine_ || !indented_) WriteIndent();
        document_ += text;
        indented_ = false;
    }

    const std::string unit_;
    const bool ownLine_;
    std::string document_;
    std::string indent_;
    // Log layout: the line is already indented for the next text.
    bool indented_ = true;
};

}  // namespace

std::string JsonWriteCompact(const Json::Value& value) {
    std::string out;
    WriteCompact(value, out);
    return out += '\n';
}

std::string JsonWriteIndented(const Json::Value& value) { return StyledWriter("   ", false).Write(value); }

std::string JsonWriteLogLayout(const Json::Value& value) { return StyledWriter("\t", true).Write(value); }
