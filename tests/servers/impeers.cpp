/*
 * Plays the other parties a client meets on an ejabberd server: a service component that answers
 * packets, a player who chats and greets, a TCP forwarder in between, and helpers that fill
 * rosters through the accounts' own logins. The gloox peers connect without blocking and make
 * progress only while their recv is called, mostly by PumpUntil, so their handlers run inside that
 * call on the caller's thread. The forwarder instead has one accepting thread and one thread per
 * connection, all ended through one shared pipe.
 */
#include "impeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gloox/iq.h>
#include <gloox/iqhandler.h>
#include <gloox/message.h>
#include <gloox/presence.h>
#include <gloox/stanzaextension.h>
#include <gloox/tag.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "ejabberdserver.h"
#include "im/morrowgate/mpdatapacket.h"
#include "loopbackports.h"
#include "mgxmltaken.h"
#include "pumpuntil.h"

namespace impeers {

namespace {

// "anna@localhost/r" gives "anna"; a JID without a user part gives an empty string.
std::string NodeOf(const std::string& jid) { return gloox::JID(jid).username(); }

// The cast matters for bytes above 127: toupper is undefined for the negative values a plain char
// can have.
std::string Capitalized(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

// Claims the packets' iqs so that gloox does not answer them with an error as unhandled. The real
// work is done on the raw element in ServiceComponent::handleTag.
class ServiceComponent::Taker : public gloox::IqHandler {
public:
    bool handleIq(const gloox::IQ&) override { return true; }
    void handleIqID(const gloox::IQ&, int) override {}
};

ServiceComponent::ServiceComponent(const EjabberdServer& server)
    : gloox::Component("jabber:component:accept", "127.0.0.1", server.ComponentDomain(), server.ComponentPassword(),
                       server.ComponentPort()),
      taker(new Taker()) {
    // gloox takes over the extension object and deletes it. Iqs that carry this extension are the
    // ones passed to the taker registered next for its type.
    registerStanzaExtension(new MgxmlTaken());
    registerIqHandler(taker.get(), MgxmlTaken::kType);
    registerConnectionListener(this);
}

// The handlers are removed before disconnecting, so that gloox cannot call back into an object
// that is being destroyed.
ServiceComponent::~ServiceComponent() {
    removeConnectionListener(this);
    removeIqHandler(taker.get(), MgxmlTaken::kType);
    disconnect();
}

// connect(false) returns without a receive loop of its own, so the handshake is completed by the
// recv calls here. gloox counts their timeout in microseconds: 10000 is 10 ms.
bool ServiceComponent::Connect(int timeoutMs) {
    return connect(false) && PumpUntil([&] { recv(10000); }, [&] { return connected; }, timeoutMs);
}

// Numbers are given out in the order the nicks first appear: with an empty map the first gets
// 1000, the second 1001, and a known nick keeps its number.
int32_t ServiceComponent::PlayerId(const std::string& nick) {
    auto it = playerIds.find(nick);
    if (it == playerIds.end()) it = playerIds.emplace(nick, 1000 + static_cast<int32_t>(playerIds.size())).first;
    return it->second;
}

// Empty when no packet has come from that account yet.
std::string ServiceComponent::LastJidOf(const std::string& node) const {
    const auto it = lastJids.find(node);
    return it == lastJids.end() ? std::string() : it->second;
}

void ServiceComponent::SendPacket(const std::string& to, const std::string& component, const std::string& command,
                                  const std::string& data) {
    morrowgate::MPDataPacket packet(component, command);
    packet.setTo(to);
    packet.setData(data);
    // The stanza is handed to gloox by send, which deletes it.
    gloox::Tag* iq = packet.toStanza(to);
    // A component names itself as the sender; the server refuses its stanzas otherwise.
    iq->addAttribute("from", jid().full());
    send(iq);
}

// Reads the packet from the element first, lets the library handle the element, and only then
// answers or reports it. Stanzas that hold no packet just pass through to the library.
void ServiceComponent::handleTag(gloox::Tag* tag) {
    std::unique_ptr<morrowgate::MPDataPacket> packet;
    if (tag && tag->name() == "iq") packet.reset(morrowgate::parsePacketTag(*tag));
    ReceivedPacket seen;
    if (packet) {
        seen = {tag->findAttribute("from"), tag->findAttribute("id"), tag->findAttribute("type"),
                packet->getComponent(),     packet->getCommand(),     packet->getData()};
    }
    gloox::Component::handleTag(tag);
    if (!packet) return;
    // Keyed by account, so a later login replaces an earlier one: after packets from anna's /a and
    // then /b, LastJidOf("anna") ends in /b.
    lastJids[NodeOf(seen.from)] = seen.from;
    if (seen.component == "pub" && seen.command == "getid") {
        // The player's number, from the nick the packet carries (the account's name without it).
        Json::Value data;
        std::string nick = NodeOf(seen.from);
        // The object check comes before the member access, because JsonCpp does not allow looking
        // up a name in a value such as a number or an array. Without a usable nick the account's
        // name stays.
        if (packet->parseData(data) && data.isObject() && data["player_nick"].isString())
            nick = data["player_nick"].asString();
        SendPacket(seen.from, "pub", "getid", "{\"PLAYER_ID\":" + std::to_string(PlayerId(nick)) + "}\n");
    }
    // Called last and for every packet, getid included, so the built-in answer has already been
    // sent when the test's callback runs.
    if (onPacket) onPacket(seen);
}

OtherPlayer::OtherPlayer(const EjabberdServer& server, const std::string& user, const std::string& password,
                         const std::string& resource)
    : jid(user + "@" + server.Host() + "/" + resource), client(jid, password, server.ClientPort()) {
    // The address to connect to; the JID keeps the server's domain for the stream.
    client.setServer("127.0.0.1");
    // Without TLS this login fails on a server started with starttlsRequired.
    client.setTls(gloox::TLSDisabled);
    client.setCompression(false);
    client.registerConnectionListener(this);
    client.registerMessageHandler(this);
    client.registerPresenceHandler(this);
}

// As with the component, the handlers go first so that disconnect reports nothing to a dying
// object.
OtherPlayer::~OtherPlayer() {
    client.removePresenceHandler(this);
    client.removeMessageHandler(this);
    client.removeConnectionListener(this);
    client.disconnect();
}

// False at once when the connection cannot be opened, otherwise after timeoutMs without a
// completed login.
bool OtherPlayer::LogIn(int timeoutMs) {
    return client.connect(false) && PumpUntil([&] { client.recv(10000); }, [&] { return connected; }, timeoutMs);
}

void OtherPlayer::Say(const std::string& to, const std::string& body) {
    client.send(gloox::Message(gloox::Message::Chat, gloox::JID(to), body));
}

// The words stand in the order of gloox's PresenceType, so the value is the index: 3 is "dnd".
// Values outside the table give "invalid".
std::string ShowWord(int presenceType) {
    static const char* const words[] = {"available", "chat", "away", "dnd", "xa", "unavailable", "probe", "error"};
    return presenceType >= 0 && presenceType < 8 ? words[presenceType] : "invalid";
}

// Turns ShowWord round by trying each type up to Unavailable. "probe" and "error" lie beyond that
// and, like unknown words, return false with nothing sent.
bool OtherPlayer::SetPresence(const std::string& show, const std::string& status) {
    for (int type = gloox::Presence::Available; type <= gloox::Presence::Unavailable; ++type) {
        if (ShowWord(type) != show) continue;
        client.setPresence(static_cast<gloox::Presence::PresenceType>(type), 0, status);
        return true;
    }
    return false;
}

void OtherPlayer::handleMessage(const gloox::Message& msg, gloox::MessageSession*) {
    // Chat messages without a body, such as typing notices, are neither reported nor answered.
    if (msg.body().empty()) return;
    // A message the server could not deliver comes back as an error with its body.
    const bool bounced = msg.subtype() == gloox::Message::Error;
    Tell({bounced ? "bounced" : "message", msg.from().full(), msg.body(), ""});
    // A bounce gets no reply, since the reply could only bounce again, and neither does a message
    // from the player's own account.
    if (!answers || bounced || msg.from().bareJID() == jid.bareJID()) return;
    const std::string reply = "You said \"" + msg.body() + "\". Good luck in the next match!";
    Say(msg.from().bare(), reply);
    Tell({"replied", msg.from().bare(), reply, ""});
}

void OtherPlayer::handlePresence(const gloox::Presence& presence) {
    const gloox::JID& from = presence.from();
    if (from.bareJID() == jid.bareJID()) return;
    Tell({"presence", from.full(), ShowWord(presence.subtype()), presence.status()});
    // Forgetting the full JID here lets the same resource be greeted again when it comes back. A
    // change from available to away in between finds it still in the set and causes no second
    // greeting.
    if (presence.subtype() == gloox::Presence::Unavailable) {
        greeted.erase(from.full());
        return;
    }
    // A resource of negative priority is no one to talk to (it gets no chat to the bare JID).
    if (!greets || presence.subtype() == gloox::Presence::Error || presence.priority() < 0 ||
        !greeted.insert(from.full()).second)
        return;
    const std::string hello = "Welcome, " + from.username() + "! Fancy a match later?";
    Say(from.bare(), hello);
    Tell({"greeted", from.bare(), hello, ""});
}

// ---- the port forwarder

namespace {

// A listener on 127.0.0.1:port that may take the port over from one that just went, or -1.
int LoopbackListener(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address = LoopbackAddress(port);
    const int one = 1;
    // Has to be set before bind. Without it, closed connections that still linger on the port
    // would make the bind fail for a while.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A relayed connection to 127.0.0.1:port, its small writes sent at once, or -1.
int RelayConnection(int port) {
    const int s = ConnectLoopback(port);
    const int one = 1;
    if (s >= 0) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// send may take only a part: if 10 of 25 bytes go out, the next round starts at byte 10 with 15
// left. MSG_NOSIGNAL turns a closed peer into an error return; the signal would end the whole test
// program.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies both ways until either side closes or the wake pipe becomes readable.
void Relay(int a, int b, int wake) {
    char buffer[65536];
    for (;;) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The byte in the wake pipe is left unread on purpose, so it stays readable for every
        // other thread that polls the same pipe.
        if (fds[2].revents) break;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) continue;
            // A hangup or socket error also sets revents; recv then returns 0 or less and the
            // relay ends.
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            open = n > 0 && WriteAll(i == 0 ? b : a, buffer, static_cast<size_t>(n));
        }
        if (!open) break;
    }
    // The relay owns both sockets. Closing the pair passes the end of one side on to the other.
    close(a);
    close(b);
}

}  // namespace

bool PortForwarder::Start(int listenPort, int targetPort, std::string* error) {
    Stop();
    listener = LoopbackListener(listenPort);
    if (listener < 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(listenPort) + ": " + strerror(errno);
        return false;
    }
    if (pipe2(wake, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        // listener also tells Stop whether anything runs, so it goes back to -1 when the start
        // fails halfway.
        close(listener);
        listener = -1;
        return false;
    }
    target = targetPort;
    // Both values are set before the thread that reads them exists.
    stopping = false;
    acceptor = std::thread([this] { Accept(); });
    return true;
}

void PortForwarder::Accept() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // After an interrupted poll revents still holds its initial zeros, so the loop simply goes
        // round again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents || stopping) return;
        if (!fds[0].revents) continue;
        const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        const int one = 1;
        setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Each client gets its own connection to the target. If the target is down, the client is
        // accepted and closed at once, and the forwarder goes on listening.
        const int out = RelayConnection(target);
        if (out < 0) {
            close(in);
            continue;
        }
        // Only this thread adds to relays while it runs. Finished relays stay in the list until
        // Stop joins them.
        relays.emplace_back(Relay, in, out, wake[0]);
    }
}

// The order counts: the accepting thread is joined first, because until then it may still add to
// relays, and the descriptors are closed last, because the threads poll them to the end. A second
// call finds listener at -1 and returns.
void PortForwarder::Stop() {
    if (listener < 0) return;
    stopping = true;
    const char byte = 0;
    if (write(wake[1], &byte, 1) != 1) {
        // The threads also end with their connections.
    }
    acceptor.join();
    for (std::thread& relay : relays) relay.join();
    relays.clear();
    close(listener);
    close(wake[0]);
    close(wake[1]);
    listener = wake[0] = wake[1] = -1;
}

// ---- roster set-up over the accounts' own streams

namespace {

// One account's stream for setting up its roster: no TLS, no roster of the library's own, an
// available presence of negative priority (no message to the bare JID reaches it), and every
// top-level element shown to onTag before the library handles it.
class AccountClient : public gloox::Client, public gloox::ConnectionListener {
public:
    AccountClient(const EjabberdServer& server, const std::string& user, const std::string& password)
        : gloox::Client(gloox::JID(user + "@" + server.Host() + "/setup"), password, server.ClientPort()) {
        setServer("127.0.0.1");
        setTls(gloox::TLSDisabled);
        setCompression(false);
        disableRoster();
        setPresence(gloox::Presence::Available, -1);
        registerConnectionListener(this);
    }
    ~AccountClient() override {
        removeConnectionListener(this);
        disconnect();
    }

    bool LogIn(std::string* error) {
        // lost holds gloox's reason when the server dropped the connection and stays at
        // ConnNoError when the time simply ran out.
        if (connect(false) && PumpUntil([&] { recv(10000); }, [&] { return up; })) return true;
        *error = "account " + jid().bare() + " cannot log in (connection error " + std::to_string(lost) + ")";
        return false;
    }

    // An iq of type with one roster query child (and one item when itemJid is not empty).
    void SendRoster(const char* type, const std::string& id, const std::string& itemJid, const std::string& name,
                    const std::string& group) {
        // Tags created with a parent belong to it, and send takes over the outermost one, so
        // nothing is deleted here.
        gloox::Tag* iq = new gloox::Tag("iq");
        iq->addAttribute("type", type);
        iq->addAttribute("id", id);
        gloox::Tag* query = new gloox::Tag(iq, "query");
        query->setXmlns("jabber:iq:roster");
        if (!itemJid.empty()) {
            gloox::Tag* item = new gloox::Tag(query, "item");
            item->addAttribute("jid", itemJid);
            item->addAttribute("name", name);
            new gloox::Tag(item, "group", group);
        }
        send(iq);
    }

    void SendPresence(const char* type, const std::string& to) {
        gloox::Tag* presence = new gloox::Tag("presence");
        presence->addAttribute("type", type);
        presence->addAttribute("to", to);
        send(presence);
    }

    void handleTag(gloox::Tag* tag) override {
        if (tag && onTag) onTag(*tag);
        gloox::Client::handleTag(tag);
    }
    void onConnect() override { up = true; }
    void onDisconnect(gloox::ConnectionError e) override {
        up = false;
        lost = e;
    }
    // The interface demands this method; with TLS disabled in the constructor there is no
    // certificate to judge.
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }

    std::function<void(const gloox::Tag&)> onTag;
    bool up = false;
    gloox::ConnectionError lost = gloox::ConnNoError;
};

// The roster item of a roster push or answer, or null.
const gloox::Tag* RosterItem(const gloox::Tag& tag) {
    if (tag.name() != "iq") return nullptr;
    const gloox::Tag* query = tag.findChild("query", "xmlns", "jabber:iq:roster");
    return query ? query->findChild("item") : nullptr;
}

}  // namespace

// Logs both accounts in, which must share one password, and lets each ask for and grant a
// subscription. It succeeds once each account's roster shows the other as "both"; "me" then has
// "Anna" in the group Friends, and "anna" has "Me".
bool Befriend(const EjabberdServer& server, const std::string& password, const std::string& user,
              const std::string& contact, std::string* error) {
    AccountClient a(server, user, password), b(server, contact, password);
    AccountClient* const sides[2] = {&a, &b};
    const std::string names[2] = {user, contact};
    bool both[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        AccountClient& self = *sides[i];
        const std::string other = names[1 - i] + "@" + server.Host();
        // other is copied because it ends with this round of the loop, while self and done refer
        // to objects that outlive it. The handler is in place before the login so that it misses
        // nothing the server sends.
        self.onTag = [&self, &done = both[i], other](const gloox::Tag& tag) {
            // Every request is granted; the item is done once it reads "both".
            if (tag.name() == "presence" && tag.findAttribute("type") == "subscribe")
                self.SendPresence("subscribed", gloox::JID(tag.findAttribute("from")).bare());
            const gloox::Tag* item = RosterItem(tag);
            if (item && item->findAttribute("jid") == other && item->findAttribute("subscription") == "both")
                done = true;
        };
        if (!self.LogIn(error)) return false;
    }
    for (int i = 0; i < 2; ++i) {
        const std::string& other = names[1 - i];
        // The roster request first: only a resource that asked for the roster hears its pushes.
        sides[i]->SendRoster("get", "g", "", "", "");
        sides[i]->SendRoster("set", "s", other + "@" + server.Host(), Capitalized(other), "Friends");
        sides[i]->SendPresence("subscribe", other + "@" + server.Host());
    }
    // Both streams are read in turn, since neither side can finish without the grant the other one
    // sends from its handler.
    if (PumpUntil(
            [&] {
                a.recv(5000);
                b.recv(5000);
            },
            [&] { return both[0] && both[1]; }))
        return true;
    *error = "the subscriptions between " + user + " and " + contact + " did not complete";
    return false;
}

// Sends all the requests in one go and then counts the answers, which spares a round trip per
// item. With prefix "bot" and count 2 the account gets bot0 as "Bot 0" and bot1 as "Bot 1", both
// in the group Bench.
bool AddRosterItems(const EjabberdServer& server, const std::string& user, const std::string& password,
                    const std::string& prefix, int count, std::string* error) {
    AccountClient client(server, user, password);
    int answered = 0, refused = 0;
    client.onTag = [&](const gloox::Tag& tag) {
        // The ids of the requests below start with r, which sorts their answers from the other iqs
        // on the stream. An empty id fails the comparison and is skipped.
        if (tag.name() != "iq" || tag.findAttribute("id").compare(0, 1, "r") != 0) return;
        // A refusal counts as an answer too, so one rejected item does not hold the wait up to its
        // limit of 60 seconds.
        ++answered;
        if (tag.findAttribute("type") != "result") ++refused;
    };
    if (!client.LogIn(error)) return false;
    const std::string name = Capitalized(prefix);
    for (int i = 0; i < count; ++i)
        client.SendRoster("set", "r" + std::to_string(i), prefix + std::to_string(i) + "@" + server.Host(),
                          name + " " + std::to_string(i), "Bench");
    const bool all = PumpUntil([&] { client.recv(10000); }, [&] { return answered >= count || !client.up; }, 60000);
    if (all && refused == 0) return true;
    *error = "roster items answered: " + std::to_string(answered) + " of " + std::to_string(count) +
             ", refused: " + std::to_string(refused);
    return false;
}

}  // namespace impeers
