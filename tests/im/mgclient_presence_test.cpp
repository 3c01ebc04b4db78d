// Presence numbers as the page gets them, read from the stanzas a server sends: our scripted
// server sends what ejabberd would refuse to pass on (a "show" no presence may carry).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "im/imlistener.h"
#include "im/mgclient.h"
#include "im/mpclient.h"
#include "scriptedxmppserver.h"
#include "trustedtestca.h"

namespace {

// Stands in for the page: it keeps what the manager reports so the test can compare it afterwards.
// The map is keyed by the reported sender and a later presence overwrites an earlier one, so its
// size counts contacts rather than stanzas, which is what the test's wait loop relies on.
struct PresenceLog : MGIMListener {
    void OnRosterFilled() override { filled = true; }
    void OnPresence(const std::string& who, int32_t presence, const std::string&) override { numbers[who] = presence; }
    bool filled = false;
    std::map<std::string, int32_t> numbers;
};

// Each row is one contact with one presence and the number the listener must get for it. An
// unknown or empty show falls back to 1, the number of a presence without a show, while the type
// 'unavailable' wins over the unknown show beside it and gives 6.
TEST(ScriptedPresence, APresenceWithoutTypeAndWithoutAKnownShowIsAvailable) {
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
    // Both strings grow from the same row: "away" adds a roster item for away@localhost and a
    // presence from away@localhost/desk, so each sender is also a contact.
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
    const std::string host = server.HostWithPort();
    // The rows keep pointers into host, and the table is handed over by address, so host and envs
    // must both outlive the manager.
    const IMEnvironment envs[IM_ENVIRONMENT_COUNT] = {{"skarvel", host.c_str(), "mg.localhost", false},
                                                      {"focus", host.c_str(), "mg.localhost", false},
                                                      {"lan", host.c_str(), "mg.localhost", false},
                                                      {"byoc", host.c_str(), "mg.localhost", false},
                                                      {"test", host.c_str(), "mg.localhost", true}};
    SetIMEnvironmentTable(&envs);
    TrustedTestCa trust;
    {
        // The inner block destroys the manager before the table is reset below. The facade is
        // declared first because the manager is given its address and must go before it.
        znMPClient facade("", "test");
        znMGClient manager(&facade);
        PresenceLog log;
        manager.SetListener(&log);
        testing::internal::CaptureStdout();
        manager.Init("user", "pw", "test", 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Ends when all eight contacts have a number, or at the deadline, so a lost presence
        // cannot hang the test.
        while (log.numbers.size() < std::size(rows) && std::chrono::steady_clock::now() < until) {
            manager.Frame(true);
            usleep(2000);
        }
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.filled) << server.LogText();
        // Looking up a contact that never came creates a 0, which no row expects, so the failure
        // names that contact.
        for (const auto& row : rows)
            EXPECT_EQ(log.numbers[std::string(row.contact) + "@localhost"], row.number) << row.contact;
    }
    SetIMEnvironmentTable(nullptr);
}

}  // namespace
