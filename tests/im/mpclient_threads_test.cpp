// The facade's lock: held by the thread that is inside a library call, so that a second
// thread's call waits for it, and released when the library throws. A loopback peer that
// takes the TCP connection and closes it makes the library report the end of the stream
// to a connection listener inside Receive, where the test holds it or throws.
#include "im/mpclient.h"

#include "im/morrowgate/mpclient.h"
#include "im/morrowgate/mpdatapacket.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/ping.h"
#include "loopbackports.h"

#include <arpa/inet.h>
#include <gloox/iq.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <gloox/presencehandler.h>
#include <gloox/privacylisthandler.h>
#include <gloox/rosteritem.h>
#include <gloox/rosterlistener.h>
#include <gloox/tag.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/linux/sysmutex.h"

namespace {

// A TCP listener on 127.0.0.1 that the library connects to; Cut closes the connection.
class LoopbackPeer {
public:
    // The fatal ASSERT macros return from the function and cannot be used in a constructor, so a
    // missing listener is recorded as a plain failure.
    LoopbackPeer() {
        if (!listener.Ok()) ADD_FAILURE() << "no loopback listener";
    }
    int Port() const { return listener.Port(); }
    // Takes the waiting connection and closes it at once.
    void Cut() {
        // Blocks until a connection is waiting, so the library must have connected before this is
        // called.
        const int connection = accept(listener.Fd(), nullptr, nullptr);
        // A failed assertion leaves only this function; the caller carries on.
        ASSERT_GE(connection, 0);
        close(connection);
    }

private:
    LoopbackSocket listener{4};
};

// Told of the end of the stream inside Receive; holds the first report there until released,
// or throws.
class StreamEndListener : public skxmpp::ConnectionListener {
public:
    enum Mode { Hold, Throw };
    explicit StreamEndListener(Mode m) : mode(m) {}

    void onConnect() override {}
    void onRosterFilled() override {}
    bool onTLSConnect(const gloox::CertInfo&) override { return false; }
    void onDisconnect(gloox::ConnectionError) override {
        // Only the first report holds or throws. Operations released later, such as Disconnect or
        // Connect, may end a stream again, and a second wait would hang because the test posts the
        // release just once.
        if (reports++ > 0) return;
        if (mode == Throw) throw std::runtime_error("listener failed");
        // Tells the test that the callback has been reached, which means that the thread is inside
        // Receive and holds the facade's lock.
        inside.Post();
        release.Wait(-1);
    }

    // The two semaphores work in opposite directions: the callback posts this one for the test,
    // and the test posts the other for the callback.
    znSemaphore inside;
    znSemaphore release;
    // Atomic because the callback may run on whichever thread is inside the library.
    std::atomic<int> reports{0};

private:
    Mode mode;
};

// "127.0.0.1:<port>" of the current test's peer: every connection stays with it.
std::string peerAddress;

// A facade connected to the peer, with the listener registered.
void ConnectToPeer(znMPClient& facade, LoopbackPeer& peer, StreamEndListener& listener) {
    // Written before any other thread starts and only read afterwards, by the SetServer operation,
    // so it needs no lock of its own.
    peerAddress = "127.0.0.1:" + std::to_string(peer.Port());
    facade.SetServer(peerAddress.c_str());
    // Registered before connecting, so that no report of the stream's end can come too early for
    // the listener.
    facade.RegisterConnectionListener(&listener);
    ASSERT_TRUE(facade.Connect(false));
    // The peer closes after Connect has returned. The library notices the close when it next
    // reads, which is in Receive, and that is where the tests need the report.
    peer.Cut();
}

// One object that fits every registration call of the facade, so all operations can share it. It
// has no state and its callbacks do nothing, so it does not matter which thread the library calls
// them on.
struct NoopHandlers : gloox::MessageHandler,
                      gloox::IqHandler,
                      gloox::PresenceHandler,
                      gloox::PrivacyListHandler,
                      gloox::RosterListener,
                      skxmpp::PingHandler,
                      morrowgate::MPHandler {
    void handleMessage(const gloox::Message&, gloox::MessageSession*) override {}
    bool handleIq(const gloox::IQ&) override { return true; }
    void handleIqID(const gloox::IQ&, int) override {}
    void handlePresence(const gloox::Presence&) override {}
    void handlePrivacyListNames(const std::string&, const std::string&, const gloox::StringList&) override {}
    void handlePrivacyList(const std::string&, const PrivacyList&) override {}
    void handlePrivacyListChanged(const std::string&) override {}
    void handlePrivacyListResult(const std::string&, gloox::PrivacyListResult) override {}
    void handleItemAdded(const gloox::JID&) override {}
    void handleItemSubscribed(const gloox::JID&) override {}
    void handleItemRemoved(const gloox::JID&) override {}
    void handleItemUpdated(const gloox::JID&) override {}
    void handleItemUnsubscribed(const gloox::JID&) override {}
    void handleRoster(const gloox::Roster&) override {}
    void handleRosterPresence(const gloox::RosterItem&, const std::string&, gloox::Presence::PresenceType,
                              const std::string&) override {}
    void handleSelfPresence(const gloox::RosterItem&, const std::string&, gloox::Presence::PresenceType,
                            const std::string&) override {}
    bool handleSubscriptionRequest(const gloox::JID&, const std::string&) override { return false; }
    bool handleUnsubscriptionRequest(const gloox::JID&, const std::string&) override { return false; }
    void handleNonrosterPresence(const gloox::Presence&) override {}
    void handleRosterError(const gloox::IQ&) override {}
    void handlePing() override {}
    void handlePong(bool) override {}
    void handleDataPacket(const morrowgate::MPDataPacket&) override {}
};

using Operation = std::function<void(znMPClient&, NoopHandlers&)>;

// Every operation that reaches the client, each of which must wait for the lock.
const std::vector<std::pair<const char*, Operation>>& Operations() {
    // Built once, on the first call, and never changed after that. An index therefore names the
    // same operation in the starting loop, in the threads and in the checks.
    static const std::vector<std::pair<const char*, Operation>> operations = {
        {"Receive", [](znMPClient& f, NoopHandlers&) { f.Receive(10); }},
        {"Disconnect", [](znMPClient& f, NoopHandlers&) { f.Disconnect(); }},
        {"Send",
         [](znMPClient& f, NoopHandlers&) { f.Send(gloox::Message(gloox::Message::Chat, gloox::JID("a@b"), "hi")); }},
        {"SendTag", [](znMPClient& f, NoopHandlers&) { f.Send(new gloox::Tag("presence")); }},
        {"SetServer", [](znMPClient& f, NoopHandlers&) { f.SetServer(peerAddress.c_str()); }},
        {"SetUsername", [](znMPClient& f, NoopHandlers&) { f.SetUsername("anna"); }},
        {"SetPassword", [](znMPClient& f, NoopHandlers&) { f.SetPassword("secret"); }},
        {"SetResource", [](znMPClient& f, NoopHandlers&) { f.SetResource("skarvel"); }},
        {"GetUsername", [](znMPClient& f, NoopHandlers&) { f.GetUsername(); }},
        {"SetComponentJid", [](znMPClient& f, NoopHandlers&) { f.SetComponentJid("mg.localhost"); }},
        {"SetBaseUrl", [](znMPClient& f, NoopHandlers&) { f.SetBaseUrl("http://f.test/"); }},
        {"SetSuppressPresence", [](znMPClient& f, NoopHandlers&) { f.SetSuppressPresence(true); }},
        {"CountConnectAttempt", [](znMPClient& f, NoopHandlers&) { f.CountConnectAttempt(); }},
        {"TooManyConnectAttempts", [](znMPClient& f, NoopHandlers&) { f.TooManyConnectAttempts(); }},
        {"ResetConnectAttempts", [](znMPClient& f, NoopHandlers&) { f.ResetConnectAttempts(); }},
        {"SetKicked", [](znMPClient& f, NoopHandlers&) { f.SetKicked(); }},
        {"WasKicked", [](znMPClient& f, NoopHandlers&) { f.WasKicked(); }},
        {"GetStreamError", [](znMPClient& f, NoopHandlers&) { f.GetStreamError(); }},
        {"MessageHandler",
         [](znMPClient& f, NoopHandlers& h) {
             // Registering and removing form one operation, so the handler does not stay behind in
             // whatever order the threads get their turn.
             f.RegisterMessageHandler(&h);
             f.RemoveMessageHandler(&h);
         }},
        {"MPHandler",
         [](znMPClient& f, NoopHandlers& h) {
             f.RegisterMPHandler(&h);
             f.RemoveMPHandler(&h);
         }},
        {"PingHandler",
         [](znMPClient& f, NoopHandlers& h) {
             f.RegisterPingHandler(&h);
             f.RemovePingHandler(&h);
         }},
        {"PrivacyListHandler",
         [](znMPClient& f, NoopHandlers& h) {
             f.RegisterPrivacyListHandler(&h);
             f.RemovePrivacyListHandler(&h);
         }},
        {"RosterListener",
         [](znMPClient& f, NoopHandlers& h) {
             f.SetRosterListener(&h);
             // Takes no argument, unlike the removal of an extra listener: there is one main
             // listener to clear.
             f.ClearRosterListener();
         }},
        {"ExtraRosterListener",
         [](znMPClient& f, NoopHandlers& h) {
             f.AddExtraRosterListener(&h);
             f.RemoveExtraRosterListener(&h);
         }},
        {"IqHandler",
         [](znMPClient& f, NoopHandlers& h) {
             // The removal repeats the namespace, since gloox registers IQ handlers per namespace.
             f.RegisterIqHandler(&h, "halvorn:iq:admin");
             f.RemoveIqHandler(&h, "halvorn:iq:admin");
         }},
        {"PresenceHandler",
         [](znMPClient& f, NoopHandlers& h) {
             f.RegisterPresenceHandler(&h);
             f.RemovePresenceHandler(&h);
         }},
        {"GetSubscription", [](znMPClient& f, NoopHandlers&) { f.GetSubscription(gloox::JID("a@b")); }},
        {"IsSubscribedTo", [](znMPClient& f, NoopHandlers&) { f.IsSubscribedTo(gloox::JID("a@b")); }},
        {"AnswerSubscription", [](znMPClient& f, NoopHandlers&) { f.AnswerSubscription(gloox::JID("a@b"), true); }},
        {"Subscribe", [](znMPClient& f, NoopHandlers&) { f.Subscribe("a@b", "A", ""); }},
        {"RemoveRosterItem", [](znMPClient& f, NoopHandlers&) { f.RemoveRosterItem("a@b"); }},
        {"GetRosterJson",
         [](znMPClient& f, NoopHandlers&) {
             // Each operation writes to its own local string, so the threads share nothing but the
             // facade and the handlers.
             std::string roster;
             f.GetRosterJson(roster);
         }},
        {"RequestPrivacyListNames", [](znMPClient& f, NoopHandlers&) { f.RequestPrivacyListNames(); }},
        {"RequestPrivacyList", [](znMPClient& f, NoopHandlers&) { f.RequestPrivacyList("l"); }},
        {"RemovePrivacyList", [](znMPClient& f, NoopHandlers&) { f.RemovePrivacyList("l"); }},
        {"ActivatePrivacyList", [](znMPClient& f, NoopHandlers&) { f.ActivatePrivacyList("l"); }},
        {"StorePrivacyList", [](znMPClient& f, NoopHandlers&) { f.StorePrivacyList("l", R"({"items":[{}]})"); }},
        {"SendDataPacket",
         [](znMPClient& f, NoopHandlers&) {
             // The payload is local to the thread and needs no lock while it is filled; only the
             // send has to wait.
             morrowgate::MPPayload payload;
             payload.setString("player_nick", "anna");
             f.SendDataPacket("pub", "getid", payload);
         }},
        {"SendDataPacketNoFields",
         [](znMPClient& f, NoopHandlers&) { f.SendDataPacketNoFields("servertools", "ipdiscovery"); }},
        {"Ping", [](znMPClient& f, NoopHandlers&) { f.Ping(gloox::JID("localhost")); }},
        {"ClearPlayers", [](znMPClient& f, NoopHandlers&) { f.ClearPlayers(); }},
        {"GetPlayerJson", [](znMPClient& f, NoopHandlers&) { f.GetPlayerJson("7"); }},
        {"GetPlayerStore", [](znMPClient& f, NoopHandlers&) { f.GetPlayerStore(); }},
        {"TrackId",
         [](znMPClient& f, NoopHandlers& h) {
             // Tracking is not undone here. RemoveIdHandler is an operation of its own and may run
             // before or after this one.
             gloox::IQ iq(gloox::IQ::Get, gloox::JID("localhost"), "tracked");
             f.TrackId(iq, &h, 1);
         }},
        {"RemoveIdHandler", [](znMPClient& f, NoopHandlers& h) { f.RemoveIdHandler(&h); }},
        {"GetConnectionState", [](znMPClient& f, NoopHandlers&) { f.GetConnectionState(); }},
        {"SetPresence", [](znMPClient& f, NoopHandlers&) { f.SetPresence(1, 0, ""); }},
        {"GetJid", [](znMPClient& f, NoopHandlers&) { f.GetJid(); }},
        {"RebaseUrl",
         [](znMPClient& f, NoopHandlers&) {
             char url[32] = "file:///a";
             f.RebaseUrl("file:///", url, sizeof(url));
         }},
        {"Connect", [](znMPClient& f, NoopHandlers&) { f.Connect(false); }},
    };
    return operations;
}

// One thread is held in a callback inside Receive, then each operation gets a thread of its own.
// None of them may finish before the callback is released, and all must finish after it.
TEST(MPClientThreads, ASecondThreadsCallWaitsWhileTheLibraryRunsACallback) {
    LoopbackPeer peer;
    znMPClient facade("", "");
    StreamEndListener listener(StreamEndListener::Hold);
    ConnectToPeer(facade, peer, listener);
    // The long timeout keeps Receive reading until the peer's close is noticed.
    std::thread pump([&] { facade.Receive(5000000); });
    // Once this returns, the pump thread is known to be in the callback. Starting the callers
    // earlier could let some take the lock before Receive does.
    ASSERT_TRUE(listener.inside.Wait(5000));

    NoopHandlers handlers;
    // Atomics can be neither copied nor moved, so the vector is created at its full size and never
    // grows.
    std::vector<std::atomic<bool>> done(Operations().size());
    std::vector<std::thread> callers;
    for (size_t i = 0; i < Operations().size(); ++i)
        callers.emplace_back([&, i] {
            // The index is captured by value, because the loop variable changes while the threads
            // start; everything else is shared by reference.
            Operations()[i].second(facade, handlers);
            // Set only after the operation has returned, so true means that it got the lock and
            // gave it back.
            done[i] = true;
        });
    // None may pass while the callback runs; given the time, a call that took no lock would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // EXPECT instead of ASSERT: each operation that slipped through is named, and the test still
    // goes on to release and join its threads. Returning here would destroy running threads, which
    // ends the process.
    for (size_t i = 0; i < Operations().size(); ++i) EXPECT_FALSE(done[i]) << Operations()[i].first;

    // One post is enough, since only the first report waits. The callback returns, Receive gives
    // up the lock, and the callers then take it one by one in no fixed order.
    listener.release.Post();
    pump.join();
    for (std::thread& caller : callers) caller.join();
    for (size_t i = 0; i < Operations().size(); ++i) EXPECT_TRUE(done[i]) << Operations()[i].first;
    // The listener is declared after the facade and so destroyed before it; without this the
    // facade would be left with a dangling pointer.
    facade.RemoveConnectionListener(&listener);
}

TEST(MPClientThreads, TheLockIsReleasedWhenTheLibraryThrows) {
    LoopbackPeer peer;
    znMPClient facade("", "");
    StreamEndListener listener(StreamEndListener::Throw);
    ConnectToPeer(facade, peer, listener);
    // The exception starts in the listener, passes through the library and must leave Receive
    // unchanged, with the lock given up on the way.
    EXPECT_THROW(facade.Receive(5000000), std::runtime_error);
    // Makes sure that the listener was reached exactly once, so the exception is the one meant
    // here.
    ASSERT_EQ(listener.reports, 1);

    znSemaphore answered;
    std::string roster;
    // The check needs a second thread. The throwing thread would still own a lock left behind, and
    // a mutex that admits its owner again would hide that.
    std::thread other([&] {
        facade.GetRosterJson(roster);
        answered.Post();
    });
    // A limited wait turns a lock that was never released into a failed expectation instead of a
    // test that hangs.
    const bool released = answered.Wait(5000);
    // A lock left behind is this thread's: give it back so that the other thread can end.
    if (!released) facade.Mutex().Unlock();
    // The join must come before the string is read below, as the other thread writes it.
    other.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(roster, "null\n");
    facade.RemoveConnectionListener(&listener);
}

}  // namespace
