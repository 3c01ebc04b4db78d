// The facade without a server: the session facts, what it answers before any session,
// the page's texts that it refuses, and the offered URL rebase.
#include "im/mpclient.h"

#include <gloox/gloox.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MPClient, StartsWithThePongAnsweredAndNothingCounted) {
    znMPClient facade("", "Skarvel NPAPI 0.1.0.277 linux-x64");
    EXPECT_TRUE(facade.pongReceived);
    EXPECT_FALSE(facade.TooManyConnectAttempts());
    EXPECT_FALSE(facade.WasKicked());
    EXPECT_EQ(facade.GetUsername(), "");
}

TEST(MPClient, TheTwentyFifthFailedAttemptInARowEndsTheRetries) {
    znMPClient facade("", "");
    // The limit lies between 24 and 25: after 24 counted attempts the answer is still false, and
    // one more turns it to true.
    for (int attempt = 1; attempt <= 24; ++attempt) facade.CountConnectAttempt();
    EXPECT_FALSE(facade.TooManyConnectAttempts());
    facade.CountConnectAttempt();
    EXPECT_TRUE(facade.TooManyConnectAttempts());
    facade.ResetConnectAttempts();
    EXPECT_FALSE(facade.TooManyConnectAttempts());
    // Another 24 attempts after the reset must stay under the limit, which shows that the count
    // went back to zero. Had it only dropped below 25, these would pass the limit again.
    for (int attempt = 1; attempt <= 24; ++attempt) facade.CountConnectAttempt();
    EXPECT_FALSE(facade.TooManyConnectAttempts());
}

TEST(MPClient, AKickStaysMarked) {
    znMPClient facade("", "");
    facade.SetKicked();
    // Resetting the attempts must leave the kick alone; the two are separate facts of the session.
    facade.ResetConnectAttempts();
    EXPECT_TRUE(facade.WasKicked());
}

TEST(MPClient, KeepsItsOwnCopyOfTheVersionText) {
    std::string banner = "Skarvel NPAPI 0.1.0.277 linux-x64 Dec 19 2026 04:00:00";
    znMPClient facade("", banner.c_str());
    // Overwrites the caller's characters with the same number of x's. A facade that had kept only
    // the pointer would now return those.
    banner.assign(banner.size(), 'x');
    EXPECT_STREQ(facade.GetVersionString(), "Skarvel NPAPI 0.1.0.277 linux-x64 Dec 19 2026 04:00:00");
}

// The client always has a roster, so before any session the page gets the empty roster's text.
TEST(MPClient, TheRosterBeforeAnySessionIsNull) {
    znMPClient facade("", "");
    // The old content must be gone afterwards, so the call has to assign the string and not append
    // to it.
    std::string roster = "left over";
    EXPECT_TRUE(facade.GetRosterJson(roster));
    EXPECT_EQ(roster, "null\n");
}

TEST(MPClient, StoresOnlyAPrivacyListItCanRead) {
    znMPClient facade("", "");
    // True here means that the text was readable, not that a list was stored: there is no session,
    // and the first two texts hold no items at all.
    EXPECT_TRUE(facade.StorePrivacyList("blocked", "null"));
    EXPECT_TRUE(facade.StorePrivacyList("blocked", R"({"items":[]})"));
    EXPECT_TRUE(facade.StorePrivacyList("blocked", R"({"items":[{"type":"jid","action":"deny","value":"a@b"}]})"));
    // Refused are text that is not JSON, JSON whose top level is an array, "items" that is an
    // object instead of an array, and a null pointer.
    EXPECT_FALSE(facade.StorePrivacyList("blocked", ""));
    EXPECT_FALSE(facade.StorePrivacyList("blocked", "[]"));
    EXPECT_FALSE(facade.StorePrivacyList("blocked", R"({"items":{}})"));
    EXPECT_FALSE(facade.StorePrivacyList("blocked", nullptr));
}

TEST(MPClient, RequestsAnswerTrueWithoutASession) {
    znMPClient facade("", "");
    // The true answers do not tell whether anything was sent, so a caller cannot use them to
    // detect a missing session. Receive does report it, at the end of this test.
    EXPECT_TRUE(facade.Subscribe("", "Nobody", "hello"));
    EXPECT_TRUE(facade.Subscribe("anna@localhost", "Anna", ""));
    EXPECT_TRUE(facade.RemoveRosterItem("anna@localhost"));
    EXPECT_TRUE(facade.AnswerSubscription(gloox::JID("anna@localhost"), true));
    EXPECT_TRUE(facade.RequestPrivacyListNames());
    EXPECT_TRUE(facade.RequestPrivacyList("blocked"));
    EXPECT_TRUE(facade.ActivatePrivacyList("blocked"));
    EXPECT_TRUE(facade.RemovePrivacyList("blocked"));
    // Without a roster entry the subscription reads as 0, the same as none.
    EXPECT_EQ(facade.GetSubscription(gloox::JID("anna@localhost")), 0);
    EXPECT_FALSE(facade.IsSubscribedTo(gloox::JID("anna@localhost")));
    EXPECT_EQ(facade.Receive(10), gloox::ConnNotConnected);
}

// One rebase: the prefix is cut from the text and the base URL put in its place. The size is the
// capacity that RebaseUrl is told, terminator included, and must not exceed the test's 64-byte
// buffer.
struct RebaseCase {
    const char* baseUrl;
    const char* prefix;
    const char* text;
    size_t size;
    const char* rebased;
};

// In the second case the base URL takes 18 characters and the size is 20, so one character of the
// path fits before the terminator: 18 + 1 + 1. With size 1 there is room for the terminator alone,
// which gives the empty string.
const RebaseCase kRebaseCases[] = {
    {"http://files.test/game/", "file:///", "file:///data/pak0.kpk", 64, "http://files.test/game/data/pak0.kpk"},
    {"http://files.test/", "file:///", "file:///data/pak0.kpk", 20, "http://files.test/d"},
    {"http://files.test/", "file:///", "file:///data/pak0.kpk", 1, ""},
    {"", "file:///", "file:///a", 64, "a"},
    {"http://f.test/", "", "x", 64, "http://f.test/x"},
    // A text shorter than the prefix keeps nothing of its own.
    {"http://f.test/", "file:///long/prefix/", "file:", 64, "http://f.test/"},
};

TEST(MPClient, RebasesAUrlIntoTheBuffer) {
    for (const RebaseCase& c : kRebaseCases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
        znMPClient facade("", "");
        facade.SetBaseUrl(c.baseUrl);
        char buffer[64];
        // The filler leaves no stray zero bytes behind the text. A result that grew past the old
        // text without its own terminator would run on into the filler and fail the comparison.
        memset(buffer, '#', sizeof(buffer));
        strcpy(buffer, c.text);
        facade.RebaseUrl(c.prefix, buffer, c.size);
        EXPECT_STREQ(buffer, c.rebased);
    }
}

}  // namespace
