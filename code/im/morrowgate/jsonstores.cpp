/*
 * Builds JSON documents in memory, one for the game and one per player id, and turns them into
 * text or log entries. The setters funnel into three helpers that replace a member, find or make a
 * nested object, or extend an array; each first turns a holder of another kind into an object, so
 * a fresh null document needs no set-up. Record fields pass through storeFieldJson, which picks
 * the JSON type from the field's type. Reading or logging a document does not clear it.
 */
#include "im/morrowgate/jsonstores.h"

#include "plugin/jsonnumbers.h"

#include <cstdio>

namespace morrowgate {

namespace {

const char kGameLog[] = "jsonGame.log";
const char kPlayerLog[] = "jsonPlayer.log";

// Appends one document and an empty line; a file that cannot be opened gets nothing.
void AppendLog(const char* name, const Json::Value& value) {
    const std::string text = JsonWriteLogLayout(value) + '\n';
    // Append mode keeps earlier documents, so each call adds a full copy of the current state, not
    // a change to it.
    FILE* file = fopen(name, "a");
    if (!file) return;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

// The member that receives sub-keys; a value of another kind in the way gives way to an object.
Json::Value& ObjectMember(Json::Value& holder, const std::string& key) {
    if (!holder.isObject()) holder = Json::Value(Json::objectValue);
    Json::Value& member = holder[key];
    // An earlier scalar under the key is lost here: after setGameValue("a", 5), setGameValue("a",
    // "b", 3) leaves {"a":{"b":3}}.
    if (!member.isObject()) member = Json::Value(Json::objectValue);
    return member;
}

// The member that receives records; a value of another kind in the way gives way to an array.
void AppendTo(Json::Value& holder, const std::string& key, Json::Value element) {
    if (!holder.isObject()) holder = Json::Value(Json::objectValue);
    Json::Value& member = holder[key];
    if (!member.isArray()) member = Json::Value(Json::arrayValue);
    member.append(std::move(element));
}

void Assign(Json::Value& holder, const std::string& key, Json::Value value) {
    if (!holder.isObject()) holder = Json::Value(Json::objectValue);
    holder[key] = std::move(value);
}

// Members are keyed by the field's own name, not the record's map key, because putField files an
// entry under the record's identity and the two can differ. If two entries carry the same name,
// the one visited later wins. A record without fields yields null, not an empty object.
template <class Record>
Json::Value RecordObject(const Record& record) {
    Json::Value object;
    for (const auto& entry : record) object[entry.second->name] = storeFieldJson(*entry.second);
    return object;
}

}  // namespace

// The type tag decides, not the look of the text: "12" becomes the number 12 under MP_FIELD_INT
// but stays a string under the default case.
Json::Value storeFieldJson(const MPField& field) {
    switch (field.type) {
        case MP_FIELD_INT:
            return Json::Value(mpTextInt(field.text));
        case MP_FIELD_DOUBLE:
            return Json::Value(mpTextDouble(field.text));
        default:
            return Json::Value(field.text);
    }
}

void GameStore::setGameValue(const std::string& key, double value) { Assign(game, key, Json::Value(value)); }
void GameStore::setGameValue(const std::string& key, int value) { Assign(game, key, Json::Value(value)); }
void GameStore::setGameValue(const std::string& key, const std::string& value) {
    Assign(game, key, Json::Value(value));
}
void GameStore::setGameValue(const std::string& key, const std::string& subKey, double value) {
    Assign(ObjectMember(game, key), subKey, Json::Value(value));
}
void GameStore::setGameValue(const std::string& key, const std::string& subKey, int value) {
    Assign(ObjectMember(game, key), subKey, Json::Value(value));
}
void GameStore::setGameValue(const std::string& key, const std::string& subKey, const std::string& value) {
    Assign(ObjectMember(game, key), subKey, Json::Value(value));
}

// Merges into the game document: same-named members are overwritten and the others stay. An empty
// record changes nothing, so a null document stays null.
void GameStore::setGameRecord(const MPGameRecord& record) {
    for (const auto& entry : record) Assign(game, entry.second->name, storeFieldJson(*entry.second));
}

void GameStore::appendGameRecord(const std::string& key, const MPGameRecord& record) {
    AppendTo(game, key, RecordObject(record));
}

std::string GameStore::gameJson() const { return JsonWriteCompact(game); }

void GameStore::logGameJson() const { AppendLog(kGameLog, game); }

// Leaves the entry's nick untouched, so an id first seen here has an empty nick until a call that
// carries one.
void PlayerStore::setPlayerValue(const std::string& id, const std::string& key, double value) {
    Assign(entries[id].json, key, Json::Value(value));
}
void PlayerStore::setPlayerValue(const std::string& id, const std::string& key, int value) {
    Assign(entries[id].json, key, Json::Value(value));
}
void PlayerStore::setPlayerValue(const std::string& id, const std::string& key, const std::string& value) {
    Assign(entries[id].json, key, Json::Value(value));
}

void PlayerStore::setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                                 const std::string& subKey, double value) {
    Entry& entry = entries[id];
    entry.nick = nick;
    Assign(ObjectMember(entry.json, key), subKey, Json::Value(value));
}
void PlayerStore::setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                                 const std::string& subKey, int value) {
    Entry& entry = entries[id];
    entry.nick = nick;
    Assign(ObjectMember(entry.json, key), subKey, Json::Value(value));
}
void PlayerStore::setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                                 const std::string& subKey, const std::string& value) {
    Entry& entry = entries[id];
    entry.nick = nick;
    Assign(ObjectMember(entry.json, key), subKey, Json::Value(value));
}

void PlayerStore::appendPlayerRecord(const std::string& nick, const std::string& id, const std::string& key,
                                     const MPPlayerRecord& record) {
    Json::Value object = RecordObject(record);
    Entry& entry = entries[id];
    entry.nick = nick;
    AppendTo(entry.json, key, std::move(object));
}

// If "Ann" is stored first and "Bob" later under the same id, the JSON member stays "Ann" while
// entry.nick becomes "Bob". The fields are written last, so a record field named PLAYER_NICK would
// overwrite that member.
void PlayerStore::setPlayerRecord(const MPPlayerRecord& record) {
    Entry& entry = entries[record.getId()];
    if (!entry.json.isObject() || !entry.json.isMember("PLAYER_NICK"))
        Assign(entry.json, "PLAYER_NICK", Json::Value(record.getNick()));
    entry.nick = record.getNick();
    for (const auto& field : record) Assign(entry.json, field.second->name, storeFieldJson(*field.second));
}

// Cannot be const, because operator[] inserts a missing id with an empty nick and null JSON.
std::string PlayerStore::playerJson(const std::string& id) { return JsonWriteCompact(entries[id].json); }

void PlayerStore::logPlayerJson(const std::string& id) { AppendLog(kPlayerLog, entries[id].json); }

void PlayerStore::clearPlayers() { entries.clear(); }

}  // namespace morrowgate
