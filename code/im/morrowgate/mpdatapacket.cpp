/*
 * Converts between MPDataPacket objects, XMPP iq tags and JSON text, and keeps the typed fields of
 * records. toStanza writes a packet as an iq with an mgxml child, and parsePacketTag reads one
 * back. Record setters store every value as text with a type tag, and the mpText functions turn
 * that text back into numbers. Both directions use the C locale, so the browser's language cannot
 * change a number.
 */
#include "im/morrowgate/mpdatapacket.h"

#include "plugin/jsonnumbers.h"

#include <gloox/jid.h>
#include <gloox/tag.h>

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <utility>

namespace morrowgate {

namespace {

const char kNamespace[] = "mgxml";

// The iq type attribute by its code; any other code is sent as "get".
const char* TypeName(int32_t type) {
    switch (type) {
        case MP_IQ_SET:
            return "set";
        case MP_IQ_RESULT:
            return "result";
        case MP_IQ_ERROR:
            return "error";
        default:
            return "get";
    }
}

int32_t TypeCode(const std::string& name) {
    static const std::pair<const char*, int32_t> codes[] = {
        {"get", MP_IQ_GET}, {"set", MP_IQ_SET}, {"result", MP_IQ_RESULT}, {"error", MP_IQ_ERROR}};
    for (const auto& code : codes)
        if (name == code.first) return code.second;
    return MP_IQ_NONE;
}

locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

std::string FullJid(const std::string& text) { return text.empty() ? text : gloox::JID(text).full(); }

// What a default-formatted output string stream writes, in the classic locale so that the
// browser's locale never puts a "," into a record.
template <class Number>
std::string StreamText(Number value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

}  // namespace

MPDataPacket::MPDataPacket(const std::string& component, const std::string& command)
    : component(component), command(command) {}

// Combines two rand() results into 32 bits, prints eight hex digits and keeps the first six, which
// drops the low eight bits. With r1 = 1 and r2 = 2, v is 65537, the text is "00010001" and the id
// "000100".
std::string MPDataPacket::generateId() {
    const unsigned long r1 = static_cast<unsigned long>(rand());
    const unsigned long r2 = static_cast<unsigned long>(rand());
    const uint32_t v = static_cast<uint32_t>(r1 + r2 * 32768UL);
    char text[16];
    snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(v));
    return std::string(text, 6);
}

bool MPDataPacket::parseData(Json::Value& out) const {
    if (data.empty()) return false;
    return JsonRead(data, out);
}

// A missing id or recipient is filled in and stays in the packet, so this cannot be const. The
// caller owns the returned tag; tags built with a parent belong to that parent and need no delete.
gloox::Tag* MPDataPacket::toStanza(const std::string& defaultTo) {
    if (id.empty()) id = generateId();
    if (to.empty()) to = defaultTo;
    auto* iq = new gloox::Tag("iq");
    iq->addAttribute("type", TypeName(type));
    const std::string recipient = FullJid(to);
    if (!recipient.empty()) iq->addAttribute("to", recipient);
    iq->addAttribute("id", id);
    auto* mgxml = new gloox::Tag(iq, "mgxml");
    mgxml->addAttribute("xmlns", kNamespace);
    new gloox::Tag(mgxml, "component", component);
    new gloox::Tag(mgxml, "command", command);
    if (!data.empty()) new gloox::Tag(mgxml, "data", data);
    return iq;
}

// Looks the child up by name, so an iq whose namespaced child is called something else gives
// nullptr, as does a missing component or command element. The caller owns the packet.
MPDataPacket* parsePacketTag(const gloox::Tag& iq) {
    const gloox::Tag* mgxml = iq.findChild("mgxml");
    if (!mgxml) return nullptr;
    const gloox::Tag* component = mgxml->findChild("component");
    const gloox::Tag* command = mgxml->findChild("command");
    if (!component || !command) return nullptr;
    auto* packet = new MPDataPacket(component->cdata(), command->cdata());
    packet->setTo(FullJid(iq.findAttribute("to")));
    packet->setFrom(FullJid(iq.findAttribute("from")));
    packet->setId(iq.findAttribute("id"));
    packet->setType(TypeCode(iq.findAttribute("type")));
    if (const gloox::Tag* data = mgxml->findChild("data")) packet->setData(data->cdata());
    return packet;
}

// Reads the leading number and ignores the rest: "42abc" gives 42, "abc" gives 0. With a 64-bit
// long, "4294967297" is cut to 1.
int mpTextInt(const std::string& text) {
    // glibc's atoi is strtol cut to int; read in the C locale, whatever the browser's.
    return static_cast<int>(strtol_l(text.c_str(), nullptr, 10, CLocale()));
}

double mpTextDouble(const std::string& text) {
    const double value = strtod_l(text.c_str(), nullptr, CLocale());
    // JSON has no infinity or NaN, so "1e999" and "nan" both become 0.
    return std::isfinite(value) ? value : 0.0;
}

std::string mpIntText(int value) { return StreamText(value); }

std::string mpDoubleText(double value) { return StreamText(value); }

// Replaces an earlier field of that name, so pointers getField gave out for it dangle afterwards.
// Returning the derived record lets setters be chained.
template <class Record>
Record& MPRecord<Record>::store(const std::string& name, MPFieldType type, std::string text) {
    fields_[name] = std::make_unique<MPField>(MPField{name, type, std::move(text)});
    return static_cast<Record&>(*this);
}

template <class Record>
Record& MPRecord<Record>::setString(const std::string& name, const std::string& text) {
    return store(name, MP_FIELD_STRING, text);
}

template <class Record>
Record& MPRecord<Record>::setInt(const std::string& name, int value) {
    return store(name, MP_FIELD_INT, mpIntText(value));
}

// Stream output keeps six significant digits: 0.1234567 is stored as "0.123457" and 1234567.0 as
// "1.23457e+06".
template <class Record>
Record& MPRecord<Record>::setDouble(const std::string& name, double value) {
    return store(name, MP_FIELD_DOUBLE, mpDoubleText(value));
}

template <class Record>
const MPField* MPRecord<Record>::getField(const std::string& name) const {
    const auto it = fields_.find(name);
    return it == fields_.end() ? nullptr : it->second.get();
}

// Files the entry under the record's identity(), not the field's name, so a second call replaces
// the first while the identity is unchanged. Null is ignored.
template <class Record>
void MPRecord<Record>::putField(std::unique_ptr<MPField> entry) {
    if (!entry) return;
    fields_[static_cast<const Record&>(*this).identity()] = std::move(entry);
}

// The template bodies are defined in this source, so a new record type needs its own line here to
// link.
template class MPRecord<MPPayload>;
template class MPRecord<MPGameRecord>;
template class MPRecord<MPPlayerRecord>;

const std::string& MPPayload::identity() const {
    static const std::string none;
    return none;
}

// Only ints become JSON numbers: int 3 goes out as 3, but double 1.5 as the string "1.5". An empty
// payload gives null.
Json::Value payloadJson(const MPPayload& payload) {
    Json::Value value;
    for (const auto& entry : payload) {
        const MPField& field = *entry.second;
        if (field.type == MP_FIELD_INT)
            value[field.name] = mpTextInt(field.text);
        else
            value[field.name] = field.text;
    }
    return value;
}

std::string payloadText(const MPPayload& payload) { return JsonWriteCompact(payloadJson(payload)); }

}  // namespace morrowgate
