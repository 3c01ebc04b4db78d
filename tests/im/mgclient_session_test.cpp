// The IM session manager end to end: pages of the test host log in to a real ejabberd with our
// protocol component, and the page sees the session through its events: connection and roster,
// the packets of every connection, chat, presence, subscriptions, privacy lists, the service's
// ping, the second login that ends the session, the server going away and coming back on the
// back-off schedule, the unanswered keepalive, a launch, and the page going away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../plugin/waitfor.h"
#include "loopbackports.h"
#include "mgclient_pages.h"

namespace fs = std::filesystem;

namespace {

using namespace sessiontest;
using testhost::Value;

Value S(const std::string& s) { return Value::String(s); }

// Adds to the shared fixture the one step that several tests need first: connecting the service
// component. Tests that watch packets do this before a page logs in, since the packets they count
// are sent during login.
class Session : public SessionTest {
protected:
    bool StartComponent(Pumped<ServiceComponent>& component) {
        return component.Start([](ServiceComponent& c) { return c.Connect(); });
    }
};

// Checks the login from both ends: the order of the page's events, then the packets the component
// receives from the new session.
TEST_F(Session, ConnectsThenFillsTheRosterAndAnnouncesThePlayerToTheComponent) {
    Pumped<ServiceComponent> component(server);
    ASSERT_TRUE(StartComponent(component));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    const std::vector<std::string> names = anna.Names();
    // Guards the index below: with no events at all, names[0] would read past the end.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "IM_OnConnected");
    EXPECT_EQ(std::count(names.begin(), names.end(), "IM_OnRosterFilled"), 1);

    // The packets reach the component independently of the page's events, so the roster event does
    // not prove their arrival. On a timeout the message lists all stanzas the component did
    // receive.
    ASSERT_TRUE(component.WaitFor([](ServiceComponent& c) { return PacketsOf(c.Recorder()).size() >= 2; }))
        << component.With([](ServiceComponent& c) {
               std::string all;
               for (const std::string& s : c.Recorder().Received()) all += s + "\n";
               return all;
           });
    // The packets are copied out through With, and the exact count then shows that no third one
    // came along with the two expected.
    const std::vector<SeenPacket> packets = component.With([](ServiceComponent& c) { return PacketsOf(c.Recorder()); });
    ASSERT_EQ(packets.size(), 2u) << "no instance notice without recipients";
    EXPECT_EQ(packets[0].from, Jid("anna") + "/skarvel");
    EXPECT_EQ(packets[0].component + " " + packets[0].command + " " + packets[0].data,
              "pub getid {\"player_nick\":\"anna\"}\n");
    // This packet carries no data, so the joined text ends in the separating space.
    EXPECT_EQ(packets[1].component + " " + packets[1].command + " " + packets[1].data, "servertools ipdiscovery ");
}

// Anna logs in first, so bob's arrival reaches her as a presence event. The test then follows
// messages in both directions and from a second resource of bob's, and ends with the roster as the
// page reads it.
TEST_F(Session, ChatGoesBothWaysAndPresenceComesPerResource) {
    RosterBoth("anna", "bob");
    SessionPage anna, bob;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    bob.Login("bob");
    ASSERT_TRUE(bob.WaitFor("IM_OnRosterFilled"));
    ASSERT_TRUE(anna.WaitForText("IM_OnPresence", {"\"who\":\"bob@localhost\"", "\"presence\":1"}));

    // A second resource of bob's: a second presence for the same bare JID.
    const int before = static_cast<int>(anna.Texts("IM_OnPresence").size());
    // The number of presence events was taken before this login. Counted afterwards, it might
    // already include the new event, and the wait for one more would then run out.
    Pumped<XmppPeer> desk(server, "bob", PASSWORD, "desk");
    ASSERT_TRUE(desk.Start([](XmppPeer& p) { return p.LogIn(); }));
    ASSERT_TRUE(anna.WaitForCount("IM_OnPresence", before + 1));
    EXPECT_EQ(anna.Texts("IM_OnPresence").back(), "{\"presence\":1,\"status\":\"\",\"who\":\"bob@localhost\"}\n");

    EXPECT_EQ(anna.Call("IM_SendMessage", {S(Jid("bob")), S("hello bob")}).value, Value::Bool(true));
    ASSERT_TRUE(bob.WaitFor("IM_OnMessage"));
    EXPECT_EQ(bob.Texts("IM_OnMessage").back(), "{\"what\":\"hello bob\",\"who\":\"anna@localhost\"}\n");
    // Bob addresses the full JID this time, where anna used the bare one; both forms must arrive.
    EXPECT_EQ(bob.Call("IM_SendMessage", {S(Jid("anna") + "/skarvel"), S("hi anna")}).value, Value::Bool(true));
    ASSERT_TRUE(anna.WaitFor("IM_OnMessage"));
    EXPECT_EQ(anna.Texts("IM_OnMessage").back(), "{\"what\":\"hi anna\",\"who\":\"bob@localhost\"}\n");
    // From the other resource, cut to the bare JID.
    desk.With([&](XmppPeer& p) {
        p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(Jid("anna")), "from the desk"));
        return 0;
    });
    ASSERT_TRUE(anna.WaitForText("IM_OnMessage", {"from the desk", "\"who\":\"bob@localhost\""}));
    {
        // This reads the manager directly instead of through a page call, so the test must hold
        // the thread's mutex while it does.
        znScopedLock hold(anna.Thread()->Mutex());
        EXPECT_EQ(anna.Manager()->GetLastMessageSender(), Jid("bob"));
    }

    // Bob has two resources online, yet the roster shows him once, under his bare JID.
    std::string roster = anna.Call("IM_GetRoster").value.text;
    EXPECT_EQ(roster, "{\"bob@localhost\":{\"NAME\":\"bob\",\"ONLINE\":true,\"SUBSCRIPTION\":8}}\n");
}

// Bob is a mutual contact and already online, so an ordinary login would show anna to him. The
// last argument of her Login, 1 here, asks for her presence to be held back.
TEST_F(Session, PresenceHeldBackWhileThePageAsksForIt) {
    RosterBoth("anna", "bob");
    Pumped<XmppPeer> bob(server, "bob", PASSWORD, "desk");
    ASSERT_TRUE(bob.Start([](XmppPeer& p) { return p.LogIn(); }));
    SessionPage anna;
    anna.Login("anna", "mgtest", PASSWORD, 1);
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    // Chat still works both ways; only the presence stays back.
    EXPECT_EQ(anna.Call("IM_SendMessage", {S(Jid("bob")), S("unseen")}).value, Value::Bool(true));
    // The message is the end mark: a presence sent at login would have left anna's stream ahead of
    // it. Once bob has "unseen", an empty search for her presence is meaningful.
    ASSERT_TRUE(bob.WaitFor([](XmppPeer& p) { return !p.Recorder().Find({"<message", "unseen"}).empty(); }));
    EXPECT_EQ(bob.With([](XmppPeer& p) { return p.Recorder().Find({"<presence", "anna@localhost/skarvel"}); }), "");
}

// Three players cover three outcomes: a request accepted, one refused, and an accepted
// subscription cancelled later. The parts build on each other, as the cancelling needs the mutual
// subscription from the first.
TEST_F(Session, SubscriptionsAskedAnsweredAndAcceptedWhenAlreadySubscribed) {
    SessionPage anna, bob, carl;
    for (auto* p : {&anna, &bob, &carl}) p->Login(p == &anna ? "anna" : p == &bob ? "bob" : "carl");
    for (auto* p : {&anna, &bob, &carl}) ASSERT_TRUE(p->WaitFor("IM_OnRosterFilled"));

    // Accepted: bob's answer subscribes back, and anna, already subscribed to bob, accepts that
    // request without asking her page.
    EXPECT_EQ(anna.Call("IM_Subscribe", {S("bob")}).value, Value::Bool(true));
    ASSERT_TRUE(bob.WaitFor("IM_OnSubscribeRequest"));
    // The msg field is itself JSON text inside a JSON string, which is why its quotes and its
    // newline appear escaped.
    EXPECT_EQ(bob.Texts("IM_OnSubscribeRequest").back(),
              "{\"jid\":\"anna@localhost\",\"msg\":\"{\\\"FROM\\\":\\\"anna\\\"}\\n\"}\n");
    EXPECT_EQ(bob.Call("IM_AnswerSubscribeRequest", {S("anna"), Value::Bool(true)}).value, Value::Bool(true));
    const std::string both = "{\"NAME\":\"bob\",\"ONLINE\":true,\"SUBSCRIPTION\":8}";
    // The mutual state, 8, takes several stanzas between the two accounts, so the roster is polled
    // for up to ten seconds rather than read once.
    ASSERT_TRUE(WaitFor([&] { return anna.Call("IM_GetRoster").value.text.find(both) != std::string::npos; }, 10000))
        << anna.Call("IM_GetRoster").value.text;
    ASSERT_TRUE(WaitFor(
        [&] {
            return bob.Call("IM_GetRoster")
                       .value.text.find(
                           "\"anna@localhost\":{\"NAME\":\"anna\",\"ONLINE\":true,"
                           "\"SUBSCRIPTION\":8}") != std::string::npos;
        },
        10000))
        << bob.Call("IM_GetRoster").value.text;
    // That something does not happen cannot be waited for. The idle time gives a stray request
    // event the chance to appear before the count is taken.
    anna.Idle(300);
    EXPECT_EQ(anna.Count("IM_OnSubscribeRequest"), 0) << "accepted without the page";
    EXPECT_GE(anna.Count("IM_OnItemSubscribed"), 1);

    // Refused: carl answers no; his roster keeps no item of anna's, hers shows no subscription.
    EXPECT_EQ(anna.Call("IM_Subscribe", {S("carl")}).value, Value::Bool(true));
    ASSERT_TRUE(carl.WaitFor("IM_OnSubscribeRequest"));
    EXPECT_EQ(carl.Call("IM_AnswerSubscribeRequest", {S("anna"), Value::Bool(false)}).value, Value::Bool(true));
    ASSERT_TRUE(anna.WaitFor("IM_OnItemUnsubscribed"));
    EXPECT_EQ(anna.Texts("IM_OnItemUnsubscribed").back(), "{\"jid\":\"carl@localhost\"}\n");
    // An empty roster is written as "null", not as an empty object, so this comparison also
    // excludes any leftover item of anna's.
    ASSERT_TRUE(WaitFor([&] { return carl.Call("IM_GetRoster").value.text == "null\n"; }, 10000))
        << carl.Call("IM_GetRoster").value.text;

    // Cancelling a contact ends the subscription both ways.
    EXPECT_EQ(bob.Call("IM_Unsubscribe", {S(Jid("anna"))}).value, Value::Bool(true));
    ASSERT_TRUE(bob.WaitFor("IM_OnItemRemoved"));
    // No contact needs naming: bob was anna's one mutual contact, since carl refused, so 8 must
    // vanish from her whole roster.
    ASSERT_TRUE(WaitFor(
        [&] { return anna.Call("IM_GetRoster").value.text.find("\"SUBSCRIPTION\":8") == std::string::npos; }, 10000));
}

// Results arrive later as events holding just a code, so each step waits for its own result before
// the next call. That keeps the final list of codes in call order.
TEST_F(Session, PrivacyListsStoredListedReadActivatedAndRemoved) {
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    // The closing brace is part of the searched text, so a wait for code 1 cannot be met by a
    // longer number that begins with 1.
    const auto result = [&](const std::string& code) {
        return anna.WaitForText("IM_OnPrivacyResult", {"\"result\":" + code + "}"});
    };
    EXPECT_EQ(anna.Call("IM_SetPrivacyList", {S("blocked"), S("{\"items\":[{\"type\":\"jid\",\"action\":\"deny\","
                                                              "\"value\":\"pest@localhost\",\"packet\":1}]}")})
                  .value,
              Value::Bool(true));
    ASSERT_TRUE(result("0"));
    EXPECT_EQ(anna.Call("IM_SetPrivacyList", {S("other"), S("{\"items\":[{\"action\":\"allow\"}]}")}).value,
              Value::Bool(true));
    // This store answers 0 like the first one, and a search for the text could be met by the
    // earlier event. The count tells them apart.
    ASSERT_TRUE(anna.WaitForCount("IM_OnPrivacyResult", 2));
    // An array is not a list description: the call itself returns false and no result event
    // follows, which the seven codes compared at the end confirm.
    EXPECT_EQ(anna.Call("IM_SetPrivacyList", {S("bad"), S("[1,2]")}).value, Value::Bool(false));

    anna.Call("IM_GetPrivacyList", {S("blocked")});
    ASSERT_TRUE(anna.WaitFor("IM_OnPrivacyList"));
    EXPECT_EQ(anna.Texts("IM_OnPrivacyList").back(),
              "{\"items\":[{\"action\":\"deny\",\"packet\":1,\"type\":\"jid\",\"value\":\"pest@localhost\"}],"
              "\"name\":\"blocked\"}\n");

    // Active for this session, default for the account (set by another resource): the page
    // gets them by meaning, active first.
    anna.Call("IM_ActivatePrivacyList", {S("blocked")});
    ASSERT_TRUE(result("1"));
    // The default is set from a second resource with a hand-built request, while the active list
    // stays with the page's own session. Using two different lists shows which name belongs to
    // which role.
    Pumped<XmppPeer> desk(server, "anna", PASSWORD, "desk");
    ASSERT_TRUE(desk.Start([](XmppPeer& p) { return p.LogIn(); }));
    desk.With([](XmppPeer& p) {
        auto* iq = new gloox::Tag("iq");
        iq->addAttribute("type", "set");
        iq->addAttribute("id", "default1");
        auto* query = new gloox::Tag(iq, "query");
        // Tags constructed with a parent are attached to it and go with it, so sending iq covers
        // the whole tree.
        query->addAttribute("xmlns", "jabber:iq:privacy");
        new gloox::Tag(query, "default", "name", "other");
        p.Send(iq);
        return 0;
    });
    // The page asks for the names after the server has confirmed the new default; asked sooner,
    // the answer could still lack it.
    ASSERT_TRUE(desk.WaitFor([](XmppPeer& p) { return !p.Recorder().Find({"default1", "result"}).empty(); }));
    anna.Call("IM_GetPrivacyListNames");
    ASSERT_TRUE(anna.WaitFor("IM_OnPrivacyNames"));
    const std::string names = anna.Texts("IM_OnPrivacyNames").back();
    EXPECT_NE(names.find("\"active\":\"blocked\""), std::string::npos) << names;
    EXPECT_NE(names.find("\"default\":\"other\""), std::string::npos) << names;

    // The server's errors come back as codes: no such list, a list in use.
    anna.Call("IM_ActivatePrivacyList", {S("nosuch")});
    ASSERT_TRUE(result("7"));
    anna.Call("IM_RemovePrivacyList", {S("blocked")});
    ASSERT_TRUE(result("6"));
    anna.Call("IM_SetPrivacyList", {S("spare"), S("{\"items\":[{\"action\":\"deny\",\"packet\":8}]}")});
    // Six results so far: 0, 0, 1, 7, 6 and this 0. Here too the code alone would match an earlier
    // event.
    ASSERT_TRUE(anna.WaitForCount("IM_OnPrivacyResult", 6));
    anna.Call("IM_RemovePrivacyList", {S("spare")});
    ASSERT_TRUE(result("3"));
    std::vector<std::string> codes;
    for (const std::string& r : anna.Texts("IM_OnPrivacyResult")) codes.push_back(Between(r, "\"result\":", "}"));
    // Two stores, an activation, an unknown list, a list in use, a third store and its removal, in
    // that order. A missing or repeated event would shift the sequence.
    EXPECT_EQ(codes, (std::vector<std::string>{"0", "0", "1", "7", "6", "0", "3"}));
    anna.Call("IM_GetPrivacyListNames");
    ASSERT_TRUE(anna.WaitForCount("IM_OnPrivacyNames", 2));
    EXPECT_EQ(anna.Texts("IM_OnPrivacyNames").back().find("spare"), std::string::npos);
}

// Three requests go to one session in a row: a ping to be answered with a packet, an
// administrative query to be left unanswered, and a probe whose answer marks the end of the wait.
TEST_F(Session, TheServicesPingGetsItsPongAndAdminIqsGetNoAnswer) {
    Pumped<ServiceComponent> component(server);
    ASSERT_TRUE(StartComponent(component));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    // The two packets of the login must be in first, so that the pong is the third and sits at
    // index 2 below.
    ASSERT_TRUE(component.WaitFor([](ServiceComponent& c) { return PacketsOf(c.Recorder()).size() >= 2; }));
    const std::string domain = server.ComponentDomain();
    const std::string to = Jid("anna") + "/skarvel";
    std::string pingId;
    component.With([&](ServiceComponent& c) {
        gloox::Tag* ping = PacketStanza(domain, to, "userevent", "ping");
        // The id is read before the tag is handed to Send, and is needed later to look for answers
        // to the ping.
        pingId = ping->findAttribute("id");
        c.Send(ping);
        // The administrative namespace: taken without any answer.
        auto* admin = new gloox::Tag("iq");
        admin->addAttribute("type", "get");
        admin->addAttribute("from", domain);
        admin->addAttribute("to", to);
        admin->addAttribute("id", "admin1");
        new gloox::Tag(admin, "query", "xmlns", "halvorn:iq:admin");
        c.Send(admin);
        // Nobody takes this one, so the library answers it, after any answer to those above.
        auto* probe = new gloox::Tag("iq");
        probe->addAttribute("type", "get");
        probe->addAttribute("from", domain);
        probe->addAttribute("to", to);
        probe->addAttribute("id", "probe1");
        new gloox::Tag(probe, "query", "xmlns", "urn:skarvel:unknown");
        c.Send(probe);
        return 0;
    });
    ASSERT_TRUE(component.WaitFor([](ServiceComponent& c) { return PacketsOf(c.Recorder()).size() >= 3; }));
    // The probe was sent last, so its answer shows that the two requests before it were handled.
    // Without this mark, finding no answer to them could just mean looking too early.
    ASSERT_TRUE(component.WaitFor([](ServiceComponent& c) { return !AnswersTo(c.Recorder(), "probe1").empty(); }));
    const std::vector<SeenPacket> packets = component.With([](ServiceComponent& c) { return PacketsOf(c.Recorder()); });
    EXPECT_EQ(packets[2].component + " " + packets[2].command + " " + packets[2].data,
              "userevent pong {\"recipients\":\"" + domain + "\"}\n");
    // Counted once the probe is answered, so a second pong or an answering packet to the
    // administrative query would show up here.
    EXPECT_EQ(packets.size(), 3u);
    // Received packets are never acknowledged: no stanza of any kind carries the ping's id.
    for (const std::string& id : {pingId, std::string("admin1")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(component.With([&](ServiceComponent& c) { return AnswersTo(c.Recorder(), id); }),
                  std::vector<std::string>{});
    }
}

// The same kind of packet is sent twice, by another player and then by the component, and just the
// second may become a notice. The differing texts tell which of them got through.
TEST_F(Session, AnotherPlayersDataPacketRaisesNoNoticeWhileTheComponentsDoes) {
    Pumped<ServiceComponent> component(server);
    ASSERT_TRUE(StartComponent(component));
    Pumped<XmppPeer> bob(server, "bob", PASSWORD, "desk");
    ASSERT_TRUE(bob.Start([](XmppPeer& p) { return p.LogIn(); }));
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    const std::string to = Jid("anna") + "/skarvel";
    // The chat behind it comes on the same stream: once the page has it, the forged packet
    // was taken first, and its notice would stand ahead of the component's in the queue.
    bob.With([&](XmppPeer& p) {
        // Bob sends under his own full JID, so the packet differs from the component's in its
        // sender and its text but not in its command.
        p.Send(PacketStanza(p.Jid().full(), to, "comm", "sendmessage", "{\"text\":\"forged\"}"));
        p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(to), "after the packet"));
        return 0;
    });
    ASSERT_TRUE(anna.WaitForText("IM_OnMessage", {"after the packet"}));
    component.With([&](ServiceComponent& c) {
        c.Send(PacketStanza(server.ComponentDomain(), to, "comm", "sendmessage", "{\"text\":\"from the service\"}"));
        return 0;
    });
    ASSERT_TRUE(anna.WaitFor("OnCommNotice"));
    std::vector<std::string> notices;
    // The notice text is the event's second argument. An event with fewer arguments gives an empty
    // string, which still counts as a notice and then fails the text check.
    for (const testhost::Event& e : anna.events)
        if (e.name == "OnCommNotice") notices.push_back(e.args.size() > 1 ? e.args[1].text : "");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("from the service"), std::string::npos) << notices[0];
}

// Both pages log in as the same account with the same resource, so the server replaces the first
// stream by the second. The first page must be told so and must not try again, or the two would
// push each other out in turn.
TEST_F(Session, ASecondLoginWithTheSameResourceEndsTheFirstForGood) {
    SessionPage first, second;
    first.Login("anna");
    ASSERT_TRUE(first.WaitFor("IM_OnRosterFilled"));
    second.Login("anna");
    ASSERT_TRUE(second.WaitFor("IM_OnRosterFilled"));
    ASSERT_TRUE(first.WaitFor("IM_OnKicked"));
    MoveClock(60000);  // past every pause: a manager that meant to reconnect would now
    first.Idle(1000);
    second.Idle(200);
    // Being replaced is reported as a kick and not as a disconnect, and the count of one connect
    // shows that no new attempt succeeded after the clock moved.
    EXPECT_EQ(first.Count("IM_OnDisconnected"), 0);
    EXPECT_EQ(first.Count("IM_OnConnected"), 1);
    EXPECT_EQ(first.State(), znMGClient::OFFLINE);
    EXPECT_EQ(second.Count("IM_OnKicked"), 0);
    EXPECT_EQ(second.State(), znMGClient::CONNECTED);
}

// Follows the pause between attempts through an outage by moving the clock instead of sleeping.
// Disconnect events count the attempts, and the back-off value shows which pause comes next.
TEST_F(Session, TheServerGoingAwayIsRetriedOnTheBackoffScheduleUntilItIsBack) {
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    server.Stop();
    ASSERT_TRUE(anna.WaitFor("IM_OnDisconnected"));
    // The loss of a working connection is reported once, so the first pause is 2 seconds.
    EXPECT_EQ(anna.Backoff(), 2);

    // Each refused attempt is reported twice: 2 -> 4, 8 -> 16, 25. The wall clock goes on
    // meanwhile, but far less than a pause.
    const struct {
        int32_t move;
        int disconnects;
        int32_t backoff;
    } steps[] = {{0, 1, 2}, {2001, 3, 8}, {0, 3, 8}, {8001, 5, 25}, {0, 5, 25}};
    // Moving 2001 ms passes the 2 s pause: one attempt, two reports, so the count goes from 1 to 3
    // and the pause from 2 over 4 to 8. Moving 8001 ms gives 5 and takes 8 over 16 to 25, where
    // doubling would have given 32. The rows that move nothing check that no further attempt
    // happens within a pause.
    for (const auto& step : steps) {
        MoveClock(step.move);
        // A row without a move has no new event to wait for; the idle time below is its whole
        // test.
        if (step.move > 0) {
            EXPECT_TRUE(anna.WaitForCount("IM_OnDisconnected", step.disconnects, 5000));
        }
        anna.Idle(600);
        EXPECT_EQ(anna.Count("IM_OnDisconnected"), step.disconnects) << "after moving " << step.move << " ms";
        EXPECT_EQ(anna.Backoff(), step.backoff) << "after moving " << step.move << " ms";
    }
    std::string error;
    ASSERT_TRUE(server.Restart(&error)) << error;
    anna.Idle(300);
    EXPECT_EQ(anna.Count("IM_OnConnected"), 1) << "still within the 25 s pause";
    // One millisecond past the 25 s pause. The server is already up again, so this attempt
    // succeeds.
    MoveClock(25001);
    ASSERT_TRUE(anna.WaitForCount("IM_OnConnected", 2));
    ASSERT_TRUE(anna.WaitForCount("IM_OnRosterFilled", 2));
    // Still the five from the outage: the successful attempt adds no disconnect.
    EXPECT_EQ(anna.Count("IM_OnDisconnected"), 5);
}

// Pausing the server leaves the connection open but silent, so a loss of this kind can be noticed
// by the missing answer alone. It takes two intervals: one to send the ping, the next to find it
// unanswered.
TEST_F(Session, AnUnansweredKeepaliveEndsTheSessionAndItReconnects) {
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    anna.Idle(500);  // the first check pings at once; the server answers
    server.Pause();
    // One millisecond more than 300 seconds, so the interval has certainly passed.
    MoveClock(300001);  // the next ping goes out and stays unanswered
    anna.Idle(500);
    EXPECT_EQ(anna.Count("IM_OnDisconnected"), 0);
    EXPECT_EQ(anna.State(), znMGClient::CONNECTED);
    MoveClock(300001);  // no answer since: the session is over
    ASSERT_TRUE(anna.WaitFor("IM_OnDisconnected"));
    // The server must run again before the pause ends, or the reconnect below would meet the same
    // silence.
    server.Resume();
    // The state is stable here: the 2 s pause runs on the moved clock, and the next attempt waits
    // for the move below.
    EXPECT_EQ(anna.State(), znMGClient::CONNECT_THROTTLE);
    MoveClock(2001);
    ASSERT_TRUE(anna.WaitForCount("IM_OnConnected", 2, 15000));
}

// Closes a page twice, first with the login's request still unanswered and then with the reply
// received. The watcher checks that both ends look orderly from outside.
TEST_F(Session, TeardownDisconnectsAndWaitsAtMostFiveSecondsForAPendingReply) {
    Pumped<ServiceComponent> component(server);
    ASSERT_TRUE(StartComponent(component));
    for (bool answered : {false, true}) {
        Pumped<XmppPeer> watcher(server, "bob", PASSWORD, "watch");
        // The roster link is made anew in each round because the round's end removes it.
        RosterBoth("anna", "bob");
        ASSERT_TRUE(watcher.Start([](XmppPeer& p) { return p.LogIn(); }));
        auto anna = std::make_unique<SessionPage>();
        anna->Login("anna");
        ASSERT_TRUE(anna->WaitFor("IM_OnRosterFilled"));
        // The watcher must have seen anna online first, since her going offline is what it looks
        // for after the close.
        ASSERT_TRUE(watcher.WaitFor([&](XmppPeer& p) { return !p.Recorder().Find({"<presence", "anna@"}).empty(); }));
        if (answered) {
            const std::string domain = server.ComponentDomain();
            component.With([&](ServiceComponent& c) {
                // This answers the ipdiscovery request that the session sent at login; in the
                // first round the request stays open.
                c.Send(PacketStanza(domain, Jid("anna") + "/skarvel", "servertools", "ipdiscovery", "{\"ip\":\"1\"}"));
                return 0;
            });
            // Sending the reply is not enough: the close may start only after the manager has
            // taken it, or the second round would measure the wait as well.
            ASSERT_TRUE(WaitFor([&] {
                znScopedLock hold(anna->Thread()->Mutex());
                return !anna->Manager()->IsRequestPending();
            }));
        }
        const auto start = std::chrono::steady_clock::now();
        anna->Close();
        const auto took = std::chrono::steady_clock::now() - start;
        // The bounds lie on either side of the five seconds: 1500 ms could not contain the full
        // wait, and 6000 ms leaves one second for the rest of the close.
        if (answered)
            EXPECT_LT(took, std::chrono::milliseconds(1500)) << "nothing to wait for";
        else
            EXPECT_LT(took, std::chrono::milliseconds(6000)) << "at most the five seconds";
        // An orderly end: the others see anna go offline.
        EXPECT_TRUE(watcher.WaitFor([&](XmppPeer& p) {
            return !p.Recorder().Find({"<presence", "anna@", "unavailable"}).empty();
        })) << "answered: "
            << answered;
        std::string error;
        server.Ctl({"delete_rosteritem", "anna", server.Host(), "bob", server.Host()}, &error);
    }
}

// Closes pages at different stages of a login that has not finished. The mute server holds the
// login at one known point, while the real one is interrupted after a range of delays.
TEST_F(Session, APageGoingAwayMidLoginNeitherHangsNorCrashes) {
    // A server that takes the connection and never speaks: the login stays half-way.
    LoopbackSocket mute(8);
    ASSERT_TRUE(mute.Ok());
    {
        // The rows pointing at the mute server live in this block, so they are gone before the
        // real server's rows are set up below.
        ServerRows muteRows("localhost:" + std::to_string(mute.Port()), server.ComponentDomain());
        SessionPage page;
        page.Login("anna");
        // The close is timed once the attempt is known to be under way; closing earlier would test
        // a page that has not begun.
        ASSERT_TRUE(WaitFor([&] { return page.State() == znMGClient::CONNECTING; }));
        const auto start = std::chrono::steady_clock::now();
        page.Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    mute.Close();
    // Against the real server, at moments all through the login.
    ServerRows realRows(server);
    // From 0 ms, where the close directly follows the Login call, up to 200 ms. The point reached
    // varies from run to run, so the assertion is the same for each delay.
    for (int delayMs : {0, 2, 10, 30, 80, 200}) {
        SessionPage page;
        page.Login("anna");
        usleep(delayMs * 1000);
        const auto start = std::chrono::steady_clock::now();
        page.Close();
        // Six seconds allow for the five-second wait, in case the login got far enough to have a
        // request pending.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << delayMs;
    }
}

// Runs a login that succeeds and one that fails, then searches both output streams and the files
// under the home directory for the password.
TEST_F(Session, ThePasswordAppearsInNoLogLineAndNoFile) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        SessionPage anna;
        anna.Login("anna");
        // EXPECT rather than ASSERT: a failed ASSERT would leave the test with the output capture
        // still running.
        EXPECT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
        SessionPage wrong;
        // The wrong password begins with the right one, so a single search for PASSWORD finds
        // either of them.
        wrong.Login("bob", "mgtest", std::string(PASSWORD) + "-wrong");
        EXPECT_TRUE(wrong.WaitFor("IM_OnDisconnected"));
    }
    // Read after the block has destroyed both pages, so lines written during teardown are searched
    // too.
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(PASSWORD), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(home->Path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(PASSWORD), std::string::npos) << entry.path();
    }
}

// While a game runs the session is kept but not served. The test shows this with a message sent
// during the game, which must be held back and then delivered without a reconnect.
TEST_F(Session, ALaunchHoldsTheSessionUntilTheGameExits) {
    // The package is placed in the home directory before the page logs in for that game, so the
    // launch finds it there.
    const fs::path basekr = fs::path(home->Path()) / ".skarvel" / "standin" / "basekr";
    fs::create_directories(basekr);
    fs::copy_file(fs::path(STANDIN_PACKAGE_DIR) / "bin.kpk", basekr / "bin.kpk");
    SessionPage anna;
    anna.Login("anna", "standin");
    ASSERT_TRUE(anna.WaitFor("IM_OnRosterFilled"));
    Pumped<XmppPeer> bob(server, "bob", PASSWORD, "desk");
    ASSERT_TRUE(bob.Start([](XmppPeer& p) { return p.LogIn(); }));

    ASSERT_EQ(anna.Call("LaunchGameWithCmdBuffer", {S("")}).value, Value::Int32(0));
    // Checked right after the launch returns: the pump is already off, with no wait needed.
    EXPECT_FALSE(anna.Thread()->IsIMPumpEnabled());
    bob.With([&](XmppPeer& p) {
        p.client().send(gloox::Message(gloox::Message::Chat, gloox::JID(Jid("anna")), "during the game"));
        return 0;
    });
    // Gives the message ample time to arrive. Without this pause the zero below might just mean
    // that it was still on its way.
    anna.Idle(1500);
    EXPECT_EQ(anna.Count("IM_OnMessage"), 0) << "nobody reads the stream while the game runs";

    ASSERT_EQ(anna.Call("SendGameCommand", {S("quit")}).value, Value::Int32(0));
    ASSERT_TRUE(anna.WaitFor("OnGameExit"));
    // The message waited in the connection and is read once the pump runs again; no disconnect
    // event means it came over the same session.
    ASSERT_TRUE(anna.WaitForText("IM_OnMessage", {"during the game"}));
    EXPECT_EQ(anna.Count("IM_OnDisconnected"), 0);
}

// A certificate that does not verify against the trusted CAs ends the connection.
class UnverifiedTls : public Session {
protected:
    // The certificate and the options must be ready before the base SetUp runs, as the server's
    // options are taken from this fixture.
    void SetUp() override {
        const std::string pem = certDir.Path() + "/server.pem";
        // Makes a self-signed certificate for localhost, so the name fits but no trusted CA stands
        // behind it. Certificate and key are joined into the one file the server is given; the &&
        // keeps a failed openssl run from passing as success.
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
                                certDir.Path() + "/k.pem -out " + certDir.Path() + "/c.pem 2>/dev/null && cat " +
                                certDir.Path() + "/c.pem " + certDir.Path() + "/k.pem > " + pem;
        ASSERT_EQ(system(cmd.c_str()), 0);
        options.certFile = pem;
        // Encryption is made mandatory, so the session cannot get past the certificate by staying
        // in the clear.
        options.starttlsRequired = true;
        Session::SetUp();
    }
    EjabberdOptions Options() const override { return options; }
    // A member, so that the certificate file stays in place for as long as the fixture lives.
    TempDir certDir;
    EjabberdOptions options;
};

// The page sees a disconnect without ever having been connected. The final state shows that the
// failure counts as one to retry after a pause, unlike a kick, which ends in OFFLINE.
TEST_F(UnverifiedTls, AnUnverifiedCertificateEndsTheConnection) {
    SessionPage anna;
    anna.Login("anna");
    ASSERT_TRUE(anna.WaitFor("IM_OnDisconnected"));
    anna.Idle(300);
    EXPECT_EQ(anna.Count("IM_OnConnected"), 0);
    EXPECT_EQ(anna.State(), znMGClient::CONNECT_THROTTLE);
}

// A server that nothing reaches (its accept queue full): the attempt runs across worker passes,
// so the page's calls never wait for it and the page's close is quick. Generous bounds: the
// figures themselves are the IM benchmark's.
class HangingServer : public BrowserMemoryTest {};

// Makes page calls for two seconds while a connect hangs and keeps the slowest, then times the
// close. A single call that waited for the network would show in the maximum, where an average
// could hide it.
TEST_F(HangingServer, PageCallsDuringAHangingConnectAndThePagesCloseWaitForNoNetwork) {
    StalledListener nothingAccepts;
    ServerRows rows("127.0.0.1:" + std::to_string(nothingAccepts.port), "mg.localhost");
    TempHome home;
    SessionPage anna;
    anna.Login("anna");
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    int calls = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto start = std::chrono::steady_clock::now();
        // Just the call's completion is checked, not its result, since there is no session yet to
        // send the message on.
        EXPECT_TRUE(anna.Call("IM_SendMessage", {S("bob@localhost"), S("anyone?")}).ok);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        ++calls;
        usleep(50000);
    }
    // With 50 ms between calls about 40 fit into the two seconds. More than 10 shows that the
    // calls kept flowing, with room for a slow machine.
    EXPECT_GT(calls, 10);
    EXPECT_LT(slowest, std::chrono::milliseconds(1000)) << "a page call waited for the connect";
    // The timings count only if the connect was hanging throughout. Had it failed early, quick
    // calls would prove nothing, so the test stops here.
    ASSERT_EQ(anna.State(), znMGClient::CONNECTING) << "the attempt is still under way";
    const auto start = std::chrono::steady_clock::now();
    anna.Close();
    // The close happens with the attempt still open, so this bound covers giving up an unfinished
    // connect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

}  // namespace
