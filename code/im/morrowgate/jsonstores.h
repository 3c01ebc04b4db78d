// The protocol client's two JSON stores: per-player JSON objects with the player's nick,
// and one game JSON value, filled from single values or from game and player records, read
// back as compact text and appended, indented, to "jsonPlayer.log" and "jsonGame.log".
// Held by MPClient (mpclient.h), which offers every operation; nothing in the plug-in
// fills or reads them yet.
#pragma once

#include "im/morrowgate/mpdatapacket.h"

#include <json/value.h>

#include <map>
#include <string>

namespace morrowgate {

// A record field's value in the stores: Int as an integer (atoi), Double as a real ("."
// whatever the locale, 0 without a number), String as the text. Unlike a packet payload,
// a Double becomes a number here.
Json::Value storeFieldJson(const MPField& field);

class GameStore {
public:
    void setGameValue(const std::string& key, double value);
    void setGameValue(const std::string& key, int value);
    void setGameValue(const std::string& key, const std::string& value);
    void setGameValue(const std::string& key, const std::string& subKey, double value);
    void setGameValue(const std::string& key, const std::string& subKey, int value);
    void setGameValue(const std::string& key, const std::string& subKey, const std::string& value);
    // Every field under its own name; the record's name is not stored.
    void setGameRecord(const MPGameRecord& record);
    // The record's fields as one object appended to the array under key.
    void appendGameRecord(const std::string& key, const MPGameRecord& record);
    // Compact text with a line feed ("null\n" while empty).
    std::string gameJson() const;
    // Appends the indented text and an empty line to "jsonGame.log"; an unopenable file gets nothing.
    void logGameJson() const;

    const Json::Value& value() const { return game; }

private:
    Json::Value game;
};

class PlayerStore {
public:
    struct Entry {
        std::string nick;
        Json::Value json;
    };

    // Every operation, the reading ones too, creates the id's entry on first use.
    void setPlayerValue(const std::string& id, const std::string& key, double value);
    void setPlayerValue(const std::string& id, const std::string& key, int value);
    void setPlayerValue(const std::string& id, const std::string& key, const std::string& value);
    // Nick first, then id.
    void setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                        const std::string& subKey, double value);
    void setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                        const std::string& subKey, int value);
    void setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                        const std::string& subKey, const std::string& value);
    // Nick first, then id; the record's own id and nick are not used.
    void appendPlayerRecord(const std::string& nick, const std::string& id, const std::string& key,
                            const MPPlayerRecord& record);
    // Under the record's id: "PLAYER_NICK" once (the first nick stays), the nick, every field.
    void setPlayerRecord(const MPPlayerRecord& record);
    std::string playerJson(const std::string& id);
    // Appends the indented text and an empty line to "jsonPlayer.log"; an unopenable file gets nothing.
    void logPlayerJson(const std::string& id);
    void clearPlayers();

    // Read-only view, in ascending byte order of the ids.
    const std::map<std::string, Entry>& players() const { return entries; }

private:
    std::map<std::string, Entry> entries;
};

}  // namespace morrowgate
