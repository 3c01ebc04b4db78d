// The session manager against our scripted server, which sends what ejabberd would refuse to
// pass on: a "show" no presence may carry, stanzas in the clear around STARTTLS, a sender the
// library cannot read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "im/imlistener.h"
#include "im/mgclient.h"
#include "im/mpclient.h"
#include "scriptedxmppserver.h"
#include "serverrows.h"

namespace {

// Records the manager's events for the tests to compare. Presence numbers are keyed by sender, so
// a repeated presence replaces the old number, while messages and added roster items are appended
// in order of arrival, which makes duplicates visible.
struct PresenceLog : MGIMListener {
    void OnRosterFilled() override { filled = true; }
    void OnDisconnected() override { ++disconnects; }
    void OnPresence(const std::string& who, int32_t presence, const std::string&) override { numbers[who] = presence; }
    void OnMessage(const std::string& who, const std::string& what) override { messages.push_back(who + " " + what); }
    void OnItemAdded(const gloox::JID& jid) override { added.push_back(jid.bare()); }
    bool filled = false;
    int disconnects = 0;
    std::map<std::string, int32_t> numbers;
    std::vector<std::string> messages, added;
};

// Every environment row on the scripted server while it lives.
struct ScriptedRows : sessiontest::ServerRows {
    // Only supplies the arguments: the base gets the scripted server's address, so the server must
    // be started before this is made.
    explicit ScriptedRows(const ScriptedXmppServer& server) : ServerRows(server.HostWithPort(), "mg.localhost") {}
};

// Runs a session manager on the server until done holds (or 15 s).
void RunSession(PresenceLog& log, const std::function<bool()>& done) {
    // The listener belongs to the caller and outlives the manager, so its records can still be
    // read once the session is torn down. The facade is declared before the manager, which is
    // given its address, and is therefore destroyed after it.
    znMPClient facade("", "test");
    znMGClient manager(&facade);
    manager.SetListener(&log);
    testing::internal::CaptureStdout();
    manager.Init("user", "pw", "test", 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The condition is tested before each frame, so the session stops as soon as it holds. A
    // timeout is not reported here: the function returns just the same, and the caller's
    // expectations on the log must show what is missing.
    while (!done() && std::chrono::steady_clock::now() < until) {
        manager.Frame(true);
        usleep(2000);
    }
    testing::internal::GetCapturedStdout();
}

// One chat message and one roster push, neither with a sender. If taken, the first lands in the
// log's messages and the second in its added items, so each can be counted separately.
const char kForged[] =
    "<message from='mallory@localhost/x' type='chat'><body>forged</body></message>"
    "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
    "<item jid='mallory@localhost' subscription='both'/></query></iq>";

// The same stanzas go out at three moments. In the two clear scenarios the session must end with
// nothing recorded and no login sent; the third row proves that these stanzas are otherwise
// accepted, so the empty logs of the first two mean something.
TEST(ScriptedSession, NothingInTheClearBesidesTheStartTlsNegotiationIsTaken) {
    const struct {
        const char* scenario;
        bool clear;
    } rows[] = {
        {"clear-with-features", true},
        {"clear-after-proceed", true},
        {"script", false},  // the same stanzas inside the session: taken
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        ScriptedXmppOptions options = ScriptedXmppOptions::Scenario(row.scenario);
        options.stanzas = kForged;
        ScriptedXmppServer server;
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        ScriptedRows env(server);
        PresenceLog log;
        // The clear rows finish by the disconnect, the script row by the roster push. The push
        // stands behind the message in kForged, so once it has been added the message has already
        // had its turn and both counts can be checked.
        RunSession(log, [&] { return log.disconnects > 0 || log.added.size() == 1; });
        EXPECT_EQ(log.messages.size(), row.clear ? 0u : 1u);
        EXPECT_EQ(log.added.size(), row.clear ? 0u : 1u);
        EXPECT_EQ(log.disconnects > 0, row.clear) << server.LogText();
        // The server's own record is asked as well, because an empty log on our side would not
        // tell whether credentials had already been sent.
        EXPECT_EQ(server.Saw("auth-received"), !row.clear) << "no login after markup in the clear";
    }
}

// The server takes a resource of 1023 bytes (the library reads at most 1022, and past its buffer
// at 1023); one of 1024 the library cannot read at all. Either push is nobody's, and neither a
// roster item nor a message sender of such a length is read.
TEST(ScriptedSession, AStanzaWithAnAddressTheLibraryCannotReadIsNobodys) {
    // The lengths count the resource alone, without "mallory@localhost/" before it: 1023 and 1024
    // bytes lie on either side of what the server takes.
    const std::string longest = "mallory@localhost/" + std::string(1023, 'x');
    const std::string unreadable = "mallory@localhost/" + std::string(1024, 'x');
    // Five stanzas must be ignored: a push and a message from each of the two senders, then a push
    // without a sender whose item carries the long address.
    std::string forged;
    for (const std::string& from : {longest, unreadable})
        forged += "<iq type='set' id='push1' from='" + from +
                  "'><query xmlns='jabber:iq:roster'><item jid='mallory@localhost' subscription='both'/></query></iq>"
                  "<message type='chat' from='" +
                  from + "'><body>forged</body></message>";
    forged += "<iq type='set' id='push2'><query xmlns='jabber:iq:roster'><item jid='" + longest +
              "' subscription='both'/></query></iq>";
    // The readable push goes last and serves as the end mark. Stanzas of one stream are handled in
    // order, so when friend@localhost is added, those before it have been dealt with.
    ScriptedXmppOptions options =
        ScriptedXmppOptions::Script(forged +
                                    "<iq type='set' id='push3'><query xmlns='jabber:iq:roster'>"
                                    "<item jid='friend@localhost' subscription='both'/></query></iq>");
    ScriptedXmppServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    ScriptedRows env(server);
    PresenceLog log;
    RunSession(log, [&] { return !log.added.empty(); });
    // The whole list is compared: had mallory been added first, the run would have stopped there
    // and the list would hold the wrong address.
    EXPECT_EQ(log.added, std::vector<std::string>{"friend@localhost"}) << "the server's own push behind it comes";
    EXPECT_TRUE(log.messages.empty());
}

// Covers the mapping from show to number through the shared session helper. The unknown show has a
// status text too, which must not change its number, and an unavailable presence stays 6 whatever
// its show says.
TEST(ScriptedSession, APresenceWithoutTypeAndWithoutAKnownShowIsAvailable) {
    const struct {
        const char* contact;
        const char* presence;  // what follows "<presence from='contact@localhost/desk'"
        int32_t number;
    } rows[] = {
        {"none", "/>", 1},
        {"chat", "><show>chat</show></presence>", 2},
        {"away", "><show>away</show></presence>", 3},
        {"dnd", "><show>dnd</show></presence>", 4},
        {"xa", "><show>xa</show></presence>", 5},
        {"unknown", "><show>sleepy</show><status>zzz</status></presence>", 1},
        {"empty", "><show/></presence>", 1},
        {"gone", " type='unavailable'><show>sleepy</show></presence>", 6},
    };
    // Roster items and presences are built from the same rows, so the server's roster knows each
    // sender by the time its presence is read.
    std::string stanzas, items;
    for (const auto& row : rows) {
        const std::string jid = std::string(row.contact) + "@localhost";
        items += "<item jid='" + jid + "' subscription='both'/>";
        stanzas += "<presence from='" + jid + "/desk'" + row.presence;
    }
    ScriptedXmppOptions options = ScriptedXmppOptions::Script(stanzas);
    options.rosterItems = items;
    ScriptedXmppServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    ScriptedRows env(server);
    PresenceLog log;
    // Equality works as the end condition because the map holds one entry per sender and the
    // script has eight of them.
    RunSession(log, [&] { return log.numbers.size() == std::size(rows); });
    EXPECT_TRUE(log.filled) << server.LogText();
    for (const auto& row : rows)
        EXPECT_EQ(log.numbers[std::string(row.contact) + "@localhost"], row.number) << row.contact;
}

}  // namespace
