// Another account acting for the player, end to end on ejabberd: forged roster pushes, the
// service's ping sent by a player, error bounces, and stanzas the session will not parse. Each
// case has its control: the server's own roster push, the service's own ping, a contact's
// ordinary chat and a harmless odd child still reach the page.
#include <algorithm>
#include <functional>

#include "im/xmpp/streamguard.h"

#include "mgclient_pages.h"

namespace {

using namespace sessiontest;
using testhost::Value;

Value S(const std::string& s) { return Value::String(s); }

class HostilePeers : public SessionTest {
protected:
    // Replaces the default three accounts. SetUp registers these before each test; dora is the
    // contact the server itself adds to anna's roster in the first test.
    std::vector<std::string> Users() const override { return {"anna", "bob", "carl", "dora"}; }
    std::string Roster(SessionPage& page) { return page.Call("IM_GetRoster").value.text; }
};

// A roster push as the server sends it, from whoever sends this one.
gloox::Tag* RosterPush(const std::string& to, const std::string& contact, const std::string& name,
                       const std::string& subscription) {
    // The caller gets the root tag. The query and item tags are attached to their parents by the
    // constructor and are deleted with them.
    auto* iq = new gloox::Tag("iq");
    iq->addAttribute("type", "set");
    iq->addAttribute("to", to);
    // An answer to an iq repeats its id, so searching carl's received stanzas for "push-" finds
    // any reply to any of these.
    iq->addAttribute("id", "push-" + contact);
    auto* query = new gloox::Tag(iq, "query", "xmlns", "jabber:iq:roster");
    auto* item = new gloox::Tag(query, "item");
    item->addAttribute("jid", contact);
    if (!name.empty()) item->addAttribute("name", name);
    item->addAttribute("subscription", subscription);
    return iq;
}

TEST_F(HostilePeers, RosterPushesFromAnotherAccountChangeNothingWhileTheServersDo) {
    // Done before the login, so that bob is in the roster anna first receives and the forged
    // removal has something to remove.
    RosterBoth("anna", "bob");
    Pumped<XmppPeer> carl(server, "carl", PASSWORD, "desk");
    ASSERT_TRUE(carl.Start([](XmppPeer& p) { return p.LogIn(); }));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    ASSERT_NE(Roster(anna).find(Jid("bob")), std::string::npos);

    // The resource matters: a server handles an iq to a bare JID itself, while one to a full JID
    // is passed on to that session.
    const std::string to = Jid("anna") + "/skarvel";
    carl.With([&](XmppPeer& p) {
        p.Send(RosterPush(to, "support@" + server.Host(), "Support (official)", "both"));
        p.Send(RosterPush(to, Jid("bob"), "", "remove"));
        // Were carl's own push taken, his subscription would be accepted without the page.
        p.Send(RosterPush(to, Jid("carl"), "Carl", "both"));
        p.client().send(gloox::Subscription(gloox::Subscription::Subscribe, gloox::JID(Jid("anna"))));
        // Behind the forged stanzas on carl's stream: once it is here they were taken.
        p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(to), "after the pushes"));
        return 0;
    });
    ASSERT_TRUE(anna.WaitForText("IM_OnMessage", {"after the pushes"}));
    // Counts from the start of the page's events, because the request may already have been
    // gathered during the wait for the chat. WaitFor would demand one more. The event listing is
    // built just when the assertion fails.
    ASSERT_TRUE(anna.WaitForCount("IM_OnSubscribeRequest", 1)) << "the page is asked about carl " << [&] {
        std::string all;
        for (const testhost::Event& e : anna.events)
            all += e.name + " " + (e.args.empty() ? "" : e.args[0].text) + "\n";
        return all;
    }();
    for (const char* event : {"IM_OnItemAdded", "IM_OnItemRemoved", "IM_OnItemUpdated", "IM_OnItemSubscribed"})
        for (const std::string& text : anna.Texts(event)) {
            EXPECT_EQ(text.find("support@"), std::string::npos) << event << " " << text;
            EXPECT_EQ(text.find(Jid("bob")), std::string::npos) << event << " " << text;
        }
    const std::string roster = Roster(anna);
    EXPECT_EQ(roster.find("Support (official)"), std::string::npos) << roster;
    EXPECT_NE(roster.find(Jid("bob")), std::string::npos) << roster;
    // An absence has no event to wait for, so this gives an automatic acceptance or reply time to
    // get back to carl.
    anna.Idle(300);
    EXPECT_EQ(carl.With([](XmppPeer& p) { return p.Recorder().Find({"type='subscribed'"}); }), "")
        << "anna accepted carl by herself";
    EXPECT_EQ(carl.With([](XmppPeer& p) { return p.Recorder().Find({"push-"}); }), "")
        << "a forged push is ignored, not answered";

    // The server's own push (a roster change made for anna) still reaches the page.
    std::string error;
    ASSERT_TRUE(
        server.Ctl({"add_rosteritem", "anna", server.Host(), "dora", server.Host(), "Dora", "Players", "both"}, &error))
        << error;
    // WaitFor asks for one event more than those gathered so far, so an earlier item event cannot
    // satisfy it.
    ASSERT_TRUE(anna.WaitFor("IM_OnItemAdded"));
    EXPECT_NE(Roster(anna).find(Jid("dora")), std::string::npos);
}

TEST_F(HostilePeers, OnlyTheServicesPingIsAnswered) {
    Pumped<ServiceComponent> component(server);
    ASSERT_TRUE(component.Start([](ServiceComponent& c) { return c.Connect(); }));
    Pumped<XmppPeer> carl(server, "carl", PASSWORD, "desk");
    ASSERT_TRUE(carl.Start([](XmppPeer& p) { return p.LogIn(); }));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    // Two packets reach the component around anna's login. Waiting for both fixes the baseline,
    // which makes the pong the third, packets[2].
    ASSERT_TRUE(component.WaitFor([](ServiceComponent& c) { return PacketsOf(c.Recorder()).size() >= 2; }));
    const std::string to = Jid("anna") + "/skarvel";
    carl.With([&](XmppPeer& p) {
        // The same component and command as the service's ping below; what differs is the sender,
        // carl's own full JID.
        p.Send(PacketStanza(p.Jid().full(), to, "userevent", "ping"));
        p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(to), "after the ping"));
        return 0;
    });
    ASSERT_TRUE(anna.WaitForText("IM_OnMessage", {"after the ping"}));
    {
        // The manager's state is read under the worker thread's mutex, and the block releases it
        // before the steps that need the worker to run.
        znScopedLock hold(anna.Thread()->Mutex());
        EXPECT_NE(anna.Manager()->GetPendingComponent(), "userevent") << "a player's ping holds no page close";
    }
    const std::string domain = server.ComponentDomain();
    component.With([&](ServiceComponent& c) {
        c.Send(PacketStanza(domain, to, "userevent", "ping"));
        return 0;
    });
    ASSERT_TRUE(component.WaitFor([](ServiceComponent& c) { return PacketsOf(c.Recorder()).size() >= 3; }));
    // The wait above ends at the third packet. This pause lets a further pong arrive, so that the
    // exact count of 3 can catch it.
    anna.Idle(300);
    const std::vector<SeenPacket> packets = component.With([](ServiceComponent& c) { return PacketsOf(c.Recorder()); });
    ASSERT_EQ(packets.size(), 3u) << "one pong, for the service's ping";
    // The recipient is the component's domain, which ties this pong to the service's ping and not
    // to carl's.
    EXPECT_EQ(packets[2].component + " " + packets[2].command + " " + packets[2].data,
              "userevent pong {\"recipients\":\"" + domain + "\"}\n");
}

TEST_F(HostilePeers, AnErrorBounceIsNoChatWhileAContactsMessageIs) {
    Pumped<XmppPeer> carl(server, "carl", PASSWORD, "desk");
    ASSERT_TRUE(carl.Start([](XmppPeer& p) { return p.LogIn(); }));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    // The server bounces this one with the player's own text.
    ASSERT_TRUE(anna.Call("IM_SendMessage", {S("nobody@" + server.Host()), S("are you there")}).ok);
    const std::string to = Jid("anna") + "/skarvel";
    carl.With([&](XmppPeer& p) {
        p.client().send(gloox::Message(gloox::Message::Error, gloox::JID(to), "a bounce of nothing"));
        // Follows the error on the same stream, so its arrival shows that the error was already
        // delivered.
        p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(to), "a real line"));
        return 0;
    });
    ASSERT_TRUE(anna.WaitForText("IM_OnMessage", {"a real line"}));
    // The server's bounce of anna's own message does not travel on carl's stream and may come
    // later than his line, hence the extra wait before counting.
    anna.Idle(500);
    const std::vector<std::string> lines = anna.Texts("IM_OnMessage");
    // The wait for "a real line" has already found one text, so lines[0] exists. A second one
    // would be either of the two bounces.
    ASSERT_EQ(lines.size(), 1u) << lines[0];
    EXPECT_NE(lines[0].find(Jid("carl")), std::string::npos);
}

// An odd child of a chat message, as another account sends it, and whether the page is to see
// that message: gloox reads an element named stream like any other unless it is stream:stream,
// and a stanza past the depth bound is not handed to it. What ejabberd relays is noted where it
// rewrites the child.
struct OddChild {
    const char* name;
    std::function<gloox::Tag*()> make;
    bool delivered;
};

gloox::Tag* Wrapped(gloox::Tag* child) {
    auto* x = new gloox::Tag("x", "xmlns", "urn:skarvel:test:odd");
    x->addChild(child);
    return x;
}

// A child that makes the whole message depth elements deep, the message itself counted.
gloox::Tag* NestedTo(size_t depth) {
    gloox::Tag* inner = new gloox::Tag("d");
    for (size_t level = 3; level < depth; ++level) {
        auto* outer = new gloox::Tag("d");
        outer->addChild(inner);
        inner = outer;
    }
    return Wrapped(inner);
}

TEST_F(HostilePeers, APeersStanzaTheSessionWillNotParseCostsOnlyThatStanza) {
    const OddChild children[] = {
        // Relayed as <stream:stream/>: the streams prefix is bound by the stream itself.
        {"a stream header",
         [] {
             auto* s = new gloox::Tag("stream:stream");
             s->addAttribute("xmlns:stream", "http://etherx.jabber.org/streams");
             return Wrapped(s);
         },
         false},
        {"a stream element with content",
         [] {
             auto* s = new gloox::Tag("stream:stream");
             new gloox::Tag(s, "z");
             return Wrapped(s);
         },
         false},
        {"one element past the depth bound", [] { return NestedTo(skxmpp::kMaxStanzaDepth + 1); }, false},
        {"300 elements deep", [] { return NestedTo(300); }, false},
        // Relayed as <stream xmlns='z' xmlns:p='z'/>.
        {"a stream element of another namespace",
         [] {
             auto* s = new gloox::Tag("p:stream");
             s->addAttribute("xmlns:p", "z");
             return Wrapped(s);
         },
         true},
        {"an unprefixed stream element with content",
         [] {
             auto* s = new gloox::Tag("stream");
             new gloox::Tag(s, "z");
             return Wrapped(s);
         },
         true},
        {"an unprefixed stream element of the streams namespace",
         [] { return Wrapped(new gloox::Tag("stream", "xmlns", "http://etherx.jabber.org/streams")); }, true},
        {"another element of the streams prefix", [] { return Wrapped(new gloox::Tag("stream:features")); }, true},
        {"as deep as the bound allows", [] { return NestedTo(skxmpp::kMaxStanzaDepth); }, true},
    };
    Pumped<XmppPeer> bob(server, "bob", PASSWORD, "desk");
    ASSERT_TRUE(bob.Start([](XmppPeer& p) { return p.LogIn(); }));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    const std::string to = Jid("anna") + "/skarvel";
    for (const OddChild& odd : children) {
        SCOPED_TRACE(odd.name);
        const int disconnects = anna.Count("IM_OnDisconnected");
        const std::string oddBody = std::string("odd: ") + odd.name;
        const std::string line = std::string("after ") + odd.name;
        bob.With([&](XmppPeer& p) {
            gloox::Message message(gloox::Message::Chat, gloox::JID(to), oddBody);
            gloox::Tag* stanza = message.tag();
            stanza->addChild(odd.make());
            p.Send(stanza);
            p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(to), line));
            return 0;
        });
        const auto arrived = [&] {
            for (const std::string& t : anna.Texts("IM_OnMessage"))
                if (t.find(line) != std::string::npos) return true;
            return false;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!arrived() && anna.Count("IM_OnDisconnected") == disconnects &&
               std::chrono::steady_clock::now() < until) {
            usleep(5000);
            anna.Drain();
        }
        EXPECT_EQ(anna.Count("IM_OnDisconnected"), disconnects) << "the session ended over one peer's stanza";
        if (anna.Count("IM_OnDisconnected") != disconnects) {
            // Past the pause, so that the next form meets a session again.
            MoveClock(anna.Backoff() * 1000 + 1);
            ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
        }
        EXPECT_TRUE(arrived()) << "the line after it is lost";
        bool oddSeen = false;
        for (const std::string& t : anna.Texts("IM_OnMessage"))
            oddSeen = oddSeen || t.find(oddBody) != std::string::npos;
        EXPECT_EQ(oddSeen, odd.delivered) << "the odd message itself reached the page";
    }
}

}  // namespace
