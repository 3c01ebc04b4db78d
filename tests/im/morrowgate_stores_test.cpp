// The player and game JSON stores: values, records, their compact texts and the two log files.
#include "../plugin/commalocale.h"
#include "im/morrowgate/jsonstores.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

using namespace morrowgate;

namespace {

// Runs the test in a fresh temporary directory, where the log files land.
class InTempDir : public testing::Test {
protected:
    // The stores write their logs to the current directory, which belongs to the whole process.
    // The old one is saved before the change so that TearDown can return to it.
    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        saved = here;
        ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    }
    // Runs before dir is destroyed, so the process has left the directory by then and later tests
    // start where this one did.
    void TearDown() override { ASSERT_EQ(chdir(saved.c_str()), 0); }
    std::string Log(const char* name) { return ReadFile(dir.Path() + "/" + name); }

    TempDir dir;
    std::string saved;
};

TEST(GameStore, ValuesAndSubKeys) {
    GameStore store;
    // A store without values is JSON null, not {}. The compact text ends in a newline.
    EXPECT_EQ(store.gameJson(), "null\n");
    store.setGameValue("a", 5);
    EXPECT_EQ(store.gameJson(), "{\"a\":5}\n");
    store.setGameValue("b", std::string("x"));
    store.setGameValue("c", 0.25);
    // With two keys the value goes into an object under the first one. Further calls add to that
    // object: e, f and g end up side by side in d.
    store.setGameValue("d", "e", std::string("x"));
    store.setGameValue("d", "f", 2);
    store.setGameValue("d", "g", 1.5);
    EXPECT_EQ(store.gameJson(), "{\"a\":5,\"b\":\"x\",\"c\":0.25,\"d\":{\"e\":\"x\",\"f\":2,\"g\":1.5}}\n");
}

TEST(GameStore, AValueInTheWayOfSubKeysOrRecordsGivesWay) {
    GameStore store;
    store.setGameValue("a", 5);
    // The number 5 can't hold a member, so it is dropped for an object. The append below then
    // drops that object for an array. Neither call keeps the old value or fails.
    store.setGameValue("a", "b", std::string("x"));
    EXPECT_EQ(store.gameJson(), "{\"a\":{\"b\":\"x\"}}\n");
    store.appendGameRecord("a", MPGameRecord("r").setInt("n", 1));
    EXPECT_EQ(store.gameJson(), "{\"a\":[{\"n\":1}]}\n");
}

TEST(GameStore, RecordsSetMembersOrAppendInCallOrder) {
    GameStore store;
    // The record's members go straight to the top level, and its name appears nowhere in the JSON.
    store.setGameRecord(MPGameRecord("ignored").setString("map", "north").setInt("round", 3));
    store.appendGameRecord("teams", MPGameRecord("t").setString("name", "red"));
    // A record without fields is appended as null, so it still takes its place in the array.
    store.appendGameRecord("teams", MPGameRecord("t"));
    EXPECT_EQ(store.gameJson(), "{\"map\":\"north\",\"round\":3,\"teams\":[{\"name\":\"red\"},null]}\n");
}

TEST_F(CommaLocale, FieldsBecomeJsonByTheirType) {
    // A number is read from the front of the text: leading space is skipped and the rest ignored,
    // so " -1e3x" gives -1000. Text without a number gives 0, and so does 1e999, which overflows a
    // double. Only the dot is a decimal sign, so "2,5" stops at 2. A type outside the enum, here
    // 9, is treated as a string.
    const struct Case {
        MPFieldType type;
        const char* text;
        const char* json;
    } cases[] = {
        {MP_FIELD_DOUBLE, "2.5", "2.5"},      {MP_FIELD_DOUBLE, "abc", "0"},
        {MP_FIELD_DOUBLE, " -1e3x", "-1000"}, {MP_FIELD_DOUBLE, "2,5", "2"},
        {MP_FIELD_DOUBLE, "1e999", "0"},      {MP_FIELD_INT, "12", "12"},
        {MP_FIELD_INT, "12.9", "12"},         {MP_FIELD_INT, "x", "0"},
        {MP_FIELD_STRING, "12", "\"12\""},    {static_cast<MPFieldType>(9), "t", "\"t\""},
    };
    for (const Case& c : cases) {
        GameStore store;
        MPGameRecord record("g");
        // The field is built by hand because setInt and setDouble take numbers and couldn't supply
        // texts such as "abc".
        record.putField(std::make_unique<MPField>(MPField{"v", c.type, c.text}));
        store.setGameRecord(record);
        EXPECT_EQ(store.gameJson(), std::string("{\"v\":") + c.json + "}\n") << c.text;
    }
    PlayerStore players;
    players.setPlayerRecord(MPPlayerRecord("1", "n").setDouble("d", 2.5));
    EXPECT_EQ(players.playerJson("1"), "{\"PLAYER_NICK\":\"n\",\"d\":2.5}\n");
}

TEST(PlayerStore, ValuesKeepTheNickAndSubKeysSetIt) {
    PlayerStore store;
    store.setPlayerValue("id1", "score", 10);
    store.setPlayerValue("id1", "name", std::string("al"));
    store.setPlayerValue("id1", "ratio", 0.5);
    // The forms without a nick create the entry but leave its nick empty.
    EXPECT_EQ(store.players().at("id1").nick, "");
    store.setPlayerValue("alice", "id1", "stats", "kills", 3);
    store.setPlayerValue("alice2", "id1", "stats", "avg", 1.25);
    store.setPlayerValue("alice3", "id1", "stats", "team", std::string("red"));
    // Each call that carries a nick overwrites the stored one, so the last wins. The nick stays
    // outside the JSON here.
    EXPECT_EQ(store.players().at("id1").nick, "alice3");
    EXPECT_EQ(store.playerJson("id1"),
              "{\"name\":\"al\",\"ratio\":0.5,\"score\":10,\"stats\":{\"avg\":1.25,\"kills\":3,\"team\":\"red\"}}\n");
}

TEST(PlayerStore, RecordsAndTheFirstNick) {
    PlayerStore store;
    store.setPlayerRecord(MPPlayerRecord("7", "first").setInt("level", 2));
    store.setPlayerRecord(MPPlayerRecord("7", "second").setInt("level", 3));
    // The two nicks part ways: the entry's own follows the latest record, while PLAYER_NICK in the
    // JSON keeps the first. Other members are replaced, as level goes from 2 to 3.
    EXPECT_EQ(store.players().at("7").nick, "second");
    EXPECT_EQ(store.playerJson("7"), "{\"PLAYER_NICK\":\"first\",\"level\":3}\n");

    // Nick and id come from the arguments; the record's own "x" and "y" are ignored, and no
    // PLAYER_NICK is added.
    store.appendPlayerRecord("bob", "8", "games", MPPlayerRecord("x", "y").setString("map", "a"));
    store.appendPlayerRecord("bobby", "8", "games", MPPlayerRecord("x", "y"));
    EXPECT_EQ(store.players().at("8").nick, "bobby");
    EXPECT_EQ(store.playerJson("8"), "{\"games\":[{\"map\":\"a\"},null]}\n");
}

TEST(PlayerStore, ReadingCreatesTheEntryAndClearRemovesAll) {
    PlayerStore store;
    EXPECT_EQ(store.playerJson("new"), "null\n");
    // Asking for an unknown player's JSON inserts an entry for that player, so a read changes
    // players().
    EXPECT_EQ(store.players().count("new"), 1u);
    store.setPlayerValue("a", "k", 1);
    store.clearPlayers();
    EXPECT_TRUE(store.players().empty());
    EXPECT_EQ(store.playerJson("a"), "null\n");
}

TEST_F(InTempDir, LogsAppendIndentedDocumentsInTheCurrentDirectory) {
    PlayerStore players;
    players.logPlayerJson("unknown");
    // One newline ends the document and the second leaves a blank line before the next one.
    EXPECT_EQ(Log("jsonPlayer.log"), "null\n\n");
    EXPECT_EQ(players.players().count("unknown"), 1u);

    GameStore game;
    game.setGameValue("a", "b", std::string("x"));
    game.setGameValue("list", 1);
    game.appendGameRecord("rows", MPGameRecord("r").setInt("n", 1));
    game.appendGameRecord("rows", MPGameRecord("r"));
    game.setGameValue("real", 0.1);
    game.logGameJson();
    // A second store writes to the same file, which shows that logging appends rather than
    // overwrites.
    GameStore short_;
    short_.setGameRecord(MPGameRecord("g").setString("s", "q\"uote"));
    short_.logGameJson();
    EXPECT_EQ(Log("jsonGame.log"),
              "{\n"
              "\t\"a\" : \n"
              "\t{\n"
              "\t\t\"b\" : \"x\"\n"
              "\t},\n"
              "\t\"list\" : 1,\n"
              "\t\"real\" : 0.1,\n"
              "\t\"rows\" : \n"
              "\t[\n"
              "\t\t{\n"
              "\t\t\t\"n\" : 1\n"
              "\t\t},\n"
              "\t\tnull\n"
              "\t]\n"
              "}\n\n"
              "{\n"
              "\t\"s\" : \"q\\\"uote\"\n"
              "}\n\n");
}

TEST_F(InTempDir, ShortArraysStayOnOneLineBelowTheMargin) {
    GameStore game;
    for (int i = 0; i < 3; ++i) game.appendGameRecord("a", MPGameRecord("r"));
    game.setGameValue("e", "x", 1);
    GameStore wide;
    // On one line, twenty nulls would take 122 characters, against 20 for the three above, so this
    // array is broken into one element a line.
    for (int i = 0; i < 20; ++i) wide.appendGameRecord("w", MPGameRecord("r"));
    game.logGameJson();
    wide.logGameJson();
    std::string nulls;
    // The separator goes before each element but the first, so no comma follows the last null.
    for (int i = 0; i < 20; ++i) nulls += std::string(i ? ",\n" : "") + "\t\tnull";
    EXPECT_EQ(Log("jsonGame.log"),
              "{\n\t\"a\" : [ null, null, null ],\n\t\"e\" : \n\t{\n\t\t\"x\" : 1\n\t}\n}\n\n"
              "{\n\t\"w\" : \n\t[\n" +
                  nulls + "\n\t]\n}\n\n");
}

TEST_F(InTempDir, AnUnopenableLogGetsNothingAndChangesNothing) {
    // A directory under the log's name makes opening it for writing fail whatever the user's
    // rights, even for root, whom file permissions would not stop.
    ASSERT_EQ(mkdir("jsonGame.log", 0755), 0);
    GameStore game;
    game.setGameValue("a", 1);
    game.logGameJson();
    EXPECT_EQ(game.gameJson(), "{\"a\":1}\n");
}

}  // namespace
