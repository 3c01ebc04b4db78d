// The facade's iq handlers by namespace and its keepalive ping, against ejabberd: an iq in a
// registered namespace reaches the handler, which takes it without an answer; once removed,
// the library answers such an iq with an error as it does for any namespace nobody handles.
#include "mpclient_peers.h"

#include <gloox/iq.h>
#include <gloox/iqhandler.h>
#include <gloox/tag.h>

#include <string>
#include <vector>

#include "im/xmpp/ping.h"

namespace {

using namespace mpclienttest;

class MPClientIqTest : public MPClientServerTest {};

// Takes every iq it is given, as the session manager takes the administrative ones.
struct TakingHandler : gloox::IqHandler {
    bool handleIq(const gloox::IQ& iq) override {
        ids.push_back(iq.id());
        return true;
    }
    void handleIqID(const gloox::IQ&, int) override {}
    std::vector<std::string> ids;
};

struct Pongs : skxmpp::PingHandler {
    void handlePing() override {}
    void handlePong(bool error) override { (error ? errors : results)++; }
    int results = 0;
    int errors = 0;
};

// An iq "get" from the contact to the facade's session, with one child in xmlns.
void SendQuery(Contact& from, const std::string& to, const std::string& id, const std::string& xmlns) {
    auto* iq = new gloox::Tag("iq");
    iq->addAttribute("type", "get");
    iq->addAttribute("to", to);
    iq->addAttribute("id", id);
    new gloox::Tag(iq, "query", "xmlns", xmlns);
    from.client.send(iq);
}

bool Answered(const Contact& c, const std::string& id) {
    return c.incoming.find("id='" + id + "'") != std::string::npos;
}

TEST_F(MPClientIqTest, AnIqInARegisteredNamespaceReachesItsHandlerAndGetsNoAnswer) {
    Contact anna(server, "anna");
    ASSERT_TRUE(anna.LogIn());
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());
    const std::string to = Jid("me") + "/skarvel";
    TakingHandler admin, other;
    me.facade.RegisterIqHandler(&admin, "halvorn:iq:admin");
    me.facade.RegisterIqHandler(&other, "urn:skarvel:other");

    SendQuery(anna, to, "admin1", "halvorn:iq:admin");
    // Nobody takes this one, so the library answers it; that answer comes after any to admin1.
    SendQuery(anna, to, "probe1", "urn:skarvel:unknown");
    ASSERT_TRUE(me.Until([&] { return Answered(anna, "probe1"); }, {&anna})) << anna.incoming;
    EXPECT_EQ(admin.ids, std::vector<std::string>{"admin1"});
    EXPECT_TRUE(other.ids.empty());
    EXPECT_FALSE(Answered(anna, "admin1")) << anna.incoming;

    me.facade.RemoveIqHandler(&admin, "halvorn:iq:admin");
    SendQuery(anna, to, "admin2", "halvorn:iq:admin");
    ASSERT_TRUE(me.Until([&] { return Answered(anna, "admin2"); }, {&anna})) << anna.incoming;
    EXPECT_NE(anna.incoming.find("type='error'"), std::string::npos) << anna.incoming;
    EXPECT_EQ(admin.ids, std::vector<std::string>{"admin1"});

    // A namespace registered again uses the type it was given the first time.
    me.facade.RegisterIqHandler(&admin, "halvorn:iq:admin");
    SendQuery(anna, to, "admin3", "halvorn:iq:admin");
    SendQuery(anna, to, "probe2", "urn:skarvel:unknown");
    ASSERT_TRUE(me.Until([&] { return Answered(anna, "probe2"); }, {&anna})) << anna.incoming;
    EXPECT_EQ(admin.ids, (std::vector<std::string>{"admin1", "admin3"}));
    EXPECT_FALSE(Answered(anna, "admin3")) << anna.incoming;
    me.facade.RemoveIqHandler(&admin, "halvorn:iq:admin");
    me.facade.RemoveIqHandler(&other, "urn:skarvel:other");
}

TEST_F(MPClientIqTest, TheKeepalivePingToTheServerIsAnswered) {
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());
    Pongs pongs;
    me.facade.RegisterPingHandler(&pongs);
    me.facade.Ping(gloox::JID(server.Host()));
    ASSERT_TRUE(me.Until([&] { return pongs.results + pongs.errors == 1; }));
    EXPECT_EQ(pongs.results, 1);
    me.facade.RemovePingHandler(&pongs);
    me.facade.Ping(gloox::JID(server.Host()));
    me.Until([] { return false; }, {}, 500);
    EXPECT_EQ(pongs.results + pongs.errors, 1);
}

}  // namespace
