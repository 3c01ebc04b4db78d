// The service's data packets and the typed records they are built from: one packet per
// "mgxml" iq, its exact wire form, its reading from an incoming iq, and the payload,
// game and player records of named fields. Used by the protocol client (mpclient.h), the
// session manager and the packet handlers, and by the JSON stores (jsonstores.h).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace gloox {
class Tag;
}

namespace morrowgate {

// The iq type of a packet, as the codes the system uses for stanza subtypes.
enum MPIqType : int32_t { MP_IQ_NONE = 0, MP_IQ_GET = 1, MP_IQ_SET = 2, MP_IQ_RESULT = 4, MP_IQ_ERROR = 8 };

class MPDataPacket {
public:
    MPDataPacket(const std::string& component, const std::string& command);

    const std::string& getComponent() const { return component; }
    int32_t getType() const { return type; }
    const std::string& getCommand() const { return command; }
    const std::string& getTo() const { return to; }
    const std::string& getFrom() const { return from; }
    const std::string& getId() const { return id; }
    const std::string& getData() const { return data; }

    void setComponent(const std::string& value) { component = value; }
    void setType(int32_t value) { type = value; }
    void setCommand(const std::string& value) { command = value; }
    void setTo(const std::string& value) { to = value; }
    void setFrom(const std::string& value) { from = value; }
    void setId(const std::string& value) { id = value; }
    void setData(const std::string& value) { data = value; }

    // Six lower-case hex digits from the process's rand() sequence: neither unique nor secret.
    static std::string generateId();

    // The data as JSON into out; false (out untouched) for empty data or text that is no JSON.
    bool parseData(Json::Value& out) const;

    // The packet as an iq element <iq type to id><mgxml xmlns='mgxml'>...; the caller owns it
    // and hands it to the raw send, which keeps this attribute order. Fills in a missing id and
    // a missing recipient (defaultTo) first.
    gloox::Tag* toStanza(const std::string& defaultTo);

private:
    std::string component;
    int32_t type = MP_IQ_SET;
    std::string command;
    std::string to;
    std::string from;
    std::string id;
    std::string data;
};

// An incoming iq element read into a new packet that the caller owns, or nullptr when it has
// no "mgxml" child with "component" and "command". MPClient::parsePacket is the same for an IQ.
MPDataPacket* parsePacketTag(const gloox::Tag& iq);

enum MPFieldType : int32_t { MP_FIELD_INT = 1, MP_FIELD_STRING = 2, MP_FIELD_DOUBLE = 3 };

struct MPField {
    std::string name;
    MPFieldType type;
    std::string text;
};

// An int as setInt writes it: decimal digits, "-" when negative, no grouping.
std::string mpIntText(int value);
// A double as setDouble writes it: "%g" with "." whatever the locale (0.1, 100, 1.23457e+06).
std::string mpDoubleText(double value);

// A field text read as C's atoi reads it (white space, sign, digits; 0 without digits).
int mpTextInt(const std::string& text);
// A field text read as a decimal number with "." whatever the locale; 0 without a finite number.
double mpTextDouble(const std::string& text);

// The shared shape of the three records: named fields, at most one per key, walked in byte
// order of the keys. Record is the kind itself, so that the set operations chain.
template <class Record>
class MPRecord {
public:
    using Fields = std::map<std::string, std::unique_ptr<MPField>>;

    Record& setString(const std::string& name, const std::string& text);
    Record& setInt(const std::string& name, int value);
    Record& setDouble(const std::string& name, double value);

    // nullptr when nothing is stored under name.
    const MPField* getField(const std::string& name) const;
    // Stores entry under the record's own identifying text (not the entry's name), replacing
    // what was stored there.
    void putField(std::unique_ptr<MPField> entry);
    unsigned fieldCount() const { return static_cast<unsigned>(fields_.size()); }

    // Read-only walk in name order; each element is a pair (name, owned MPField).
    const Fields& fields() const { return fields_; }
    typename Fields::const_iterator begin() const { return fields_.begin(); }
    typename Fields::const_iterator end() const { return fields_.end(); }

private:
    Record& store(const std::string& name, MPFieldType type, std::string text);
    Fields fields_;
};

// The payload of an outgoing packet.
class MPPayload : public MPRecord<MPPayload> {
public:
    MPPayload() = default;
    const std::string& identity() const;  // always empty
};

class MPGameRecord : public MPRecord<MPGameRecord> {
public:
    explicit MPGameRecord(const std::string& name) : name(name) {}
    const std::string& getName() const { return name; }
    const std::string& identity() const { return name; }

private:
    std::string name;
};

class MPPlayerRecord : public MPRecord<MPPlayerRecord> {
public:
    MPPlayerRecord(const std::string& id, const std::string& nick) : id(id), nick(nick) {}
    const std::string& getId() const { return id; }
    const std::string& getNick() const { return nick; }
    const std::string& identity() const { return nick; }

private:
    std::string id;
    std::string nick;
};

// The payload's JSON form: Int fields as integers (read as atoi reads them), String and
// Double fields as strings; null when the payload is empty.
Json::Value payloadJson(const MPPayload& payload);
// Its compact text, a line feed at the end: the data of an outgoing packet.
std::string payloadText(const MPPayload& payload);

}  // namespace morrowgate
