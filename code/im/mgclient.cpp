#include "im/mgclient.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include <gloox/jid.h>
#include <gloox/message.h>

#include "im/imclock.h"
#include "im/imeventtexts.h"
#include "im/imlistener.h"
#include "im/morrowgate/mpdatapacket.h"
#include "im/mpclient.h"
#include "im/packethandlers.h"
#include "im/xmpp/address.h"
#include "im/xmpp/client.h"
#include "im/xmpp/tcpconnection.h"
#include "plugin/jsonnumbers.h"
#include "plugin/logging.h"
#include "skarvel_settings.h"

namespace {

const IMEnvironment BUILT_IN_ENVIRONMENTS[IM_ENVIRONMENT_COUNT] = {
    {"skarvel", SKARVEL_XMPP_SKARVEL_HOST, SKARVEL_XMPP_SKARVEL_COMPONENT, false},
    {"focus", SKARVEL_XMPP_FOCUS_HOST, SKARVEL_XMPP_FOCUS_COMPONENT, false},
    {"lan", SKARVEL_XMPP_LAN_HOST, SKARVEL_XMPP_LAN_COMPONENT, false},
    {"byoc", SKARVEL_XMPP_BYOC_HOST, SKARVEL_XMPP_BYOC_COMPONENT, false},
    {"test", SKARVEL_XMPP_TEST_HOST, SKARVEL_XMPP_TEST_COMPONENT, true},
};

std::atomic<const IMEnvironment (*)[IM_ENVIRONMENT_COUNT]> environmentRows{nullptr};

// One flag for the whole process, deliberately: while one instance's Frame runs, every
// other instance's Frame skips its pass. Atomic, since each instance has its own thread.
std::atomic<bool> frameRunning{false};

constexpr const char* ADMIN_NAMESPACE = "halvorn:iq:admin";
constexpr const char* SESSION_RESOURCE = "skarvel";

// The host of a "host:port" setting: the port serves only the connection.
std::string HostOf(const char* setting) { return skxmpp::splitHostPort(setting ? setting : "").host; }

std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

const char* const IM_CONNECTION_ERROR_NAMES[19] = {
    "ConnNoError",
    "ConnStreamError",
    "ConnStreamVersionError",
    "ConnStreamClosed",
    "ConnProxyAuthRequired",
    "ConnProxyAuthFailed",
    "ConnProxyNoSupportedAuth",
    "ConnIoError",
    "ConnParseError",
    "ConnConnectionRefused",
    "ConnDnsError",
    "ConnOutOfMemory",
    "ConnNoSupportedAuth",
    "ConnTlsFailed",
    "ConnTlsNotAvailable",
    "ConnCompressionFailed",
    "ConnAuthenticationFailed",
    "ConnUserDisconnected",
    "ConnNotConnected",
};

const IMEnvironment& SelectIMEnvironment(const char* name) {
    const IMEnvironment(*table)[IM_ENVIRONMENT_COUNT] = environmentRows.load();
    const IMEnvironment* rows = table ? *table : BUILT_IN_ENVIRONMENTS;
    const char* wanted = name ? name : "";
    for (int i = 0; i < IM_ENVIRONMENT_COUNT - 1; ++i)
        if (strcasecmp(rows[i].name, wanted) == 0) return rows[i];
    return rows[IM_ENVIRONMENT_COUNT - 1];
}

void SetIMEnvironmentTable(const IMEnvironment (*rows)[IM_ENVIRONMENT_COUNT]) { environmentRows.store(rows); }

void UpperUntilAt(const char* text, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    size_t n = 0;
    for (; text && text[n] && text[n] != '@' && n + 1 < size; ++n)
        buffer[n] = static_cast<char>(toupper(static_cast<unsigned char>(text[n])));
    buffer[n] = 0;
}

// ---- construction, handlers

znMGClient::znMGClient() = default;

znMGClient::znMGClient(znMPClient* facade) : mpClient(facade) { RegisterHandlers(); }

znMGClient::~znMGClient() {
    UnregisterHandlers();
    mpClient = nullptr;
    for (auto& entry : packetHandlers) entry.second.clear();
    packetHandlers.clear();
}

void znMGClient::RegisterHandlers() {
    if (!mpClient) return;
    mpClient->RegisterMessageHandler(this);
    mpClient->RegisterMPHandler(this);
    mpClient->RegisterConnectionListener(this);
    mpClient->RegisterPingHandler(this);
    mpClient->RegisterIqHandler(this, ADMIN_NAMESPACE);
    mpClient->RegisterPrivacyListHandler(this);
    mpClient->SetRosterListener(this);
}

void znMGClient::UnregisterHandlers() {
    if (!mpClient) return;
    mpClient->RemoveConnectionListener(this);
    mpClient->RemoveMPHandler(this);
    mpClient->RemoveMessageHandler(this);
    mpClient->RemovePingHandler(this);
    mpClient->RemoveIqHandler(this, ADMIN_NAMESPACE);
    mpClient->RemovePrivacyListHandler(this);
    mpClient->ClearRosterListener();
    mpClient->RemoveExtraRosterListener(this);
}

// ---- session setup

void znMGClient::Init(const char* user, const char* password, const char* environment, int flag) {
    if (!user || !*user || !password || !*password) return;
    resourceFlag = flag;
    const IMEnvironment& row = SelectIMEnvironment(environment);
    testEnvironment = row.testEnvironment;
    environmentHost = row.host;
    environmentComponent = row.component;
    if (mpClient) mpClient->SetComponentJid(environmentComponent);
    SetCredentials(user, password, resourceFlag);
    if (!IsConnected()) Connect();
    initialized = true;
}

bool znMGClient::IsInitialized() { return initialized; }

void znMGClient::SetListener(MGIMListener* l) { listener = l; }

void znMGClient::SetCredentials(const std::string& user, const std::string& password, int flag) {
    server = HostOf(environmentHost);
    nick = user.substr(0, user.find('@'));
    resourceFlag = flag;
    if (!mpClient) return;
    mpClient->SetUsername(user.c_str());
    // The whole setting: a ":port" in it is the connection's.
    mpClient->SetServer(Text(environmentHost).c_str());
    if (flag == 0) mpClient->SetResource(SESSION_RESOURCE);
    mpClient->SetPassword(password.c_str());
}

void znMGClient::SetInstance(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        recipients = text;
        return;
    }
    recipients = text.substr(0, slash);
    key = text.substr(slash + 1);
}

void znMGClient::SetBaseUrl(const char* url) {
    if (mpClient) mpClient->SetBaseUrl(Text(url).c_str());
}

void znMGClient::SetSuppressPresence(bool suppress) {
    if (mpClient) mpClient->SetSuppressPresence(suppress);
}

const char* znMGClient::GetUsername() {
    if (!mpClient) return nullptr;
    usernameText = mpClient->GetUsername();
    return usernameText.empty() ? nullptr : usernameText.c_str();
}

bool znMGClient::IsConnected() { return state == CONNECTED; }

bool znMGClient::IsTestEnvironment() { return testEnvironment; }

// ---- the connection state machine

void znMGClient::Connect() {
    if (!mpClient) {
        onDisconnect(gloox::ConnConnectionRefused);
        return;
    }
    mpClient->CountConnectAttempt();
    attemptStartMs = GetTimeMs();
    rosterFilled = false;
    // Set before the call: a failure that the library reports from inside it must stand.
    state = CONNECTING;
    // A lookup or TCP failure was reported through onDisconnect already: such a failure
    // passes through it twice.
    if (!mpClient->Connect(false)) onDisconnect(gloox::ConnConnectionRefused);
}

int znMGClient::Poll() { return mpClient ? mpClient->Receive(POLL_TIMEOUT_US) : gloox::ConnNotConnected; }

void znMGClient::onConnect() {
    state = CONNECTED;
    backoffSeconds = 0;
    mpClient->ResetConnectAttempts();
    mpClient->pongReceived = true;
    SendInstanceReady();
    SendGetId();
    SendIpDiscovery();
    // Those sends may have met the end of the connection already.
    if (listener && state == CONNECTED) listener->OnConnected();
}

void znMGClient::onRosterFilled() {
    rosterFilled = true;
    if (listener) listener->OnRosterFilled();
}

void znMGClient::onDisconnect(gloox::ConnectionError error) {
    if (shutdown) {
        state = OFFLINE;
        if (listener) listener->OnDisconnected();
        return;
    }
    if (mpClient && error == gloox::ConnStreamError && mpClient->GetStreamError() == gloox::StreamErrorConflict) {
        // A newer login of the same account took the resource over: never reconnect.
        state = OFFLINE;
        kicked = true;
        mpClient->SetKicked();
        if (listener) listener->OnKicked();
        return;
    }
    if (mpClient && mpClient->TooManyConnectAttempts()) {
        gaveUp = true;
        state = OFFLINE;
        if (listener) listener->OnConnectFail();
        return;
    }
    state = CONNECT_THROTTLE;
    lastFailureMs = GetTimeMs();
    backoffSeconds = backoffSeconds == 0 ? 2 : std::min(backoffSeconds * 2, BACKOFF_LIMIT_SECONDS);
    if (listener) listener->OnDisconnected();
}

bool znMGClient::onTLSConnect(const gloox::CertInfo& info) { return skxmpp::certificateVerified(info); }

int znMGClient::Frame(bool keepalive) {
    if (frameRunning.exchange(true)) {
        LogPrintf("znMGClient::Frame: REENTRANT CALL ATTEMPT!\n");
        return 1;
    }
    // Cleared on every way out, so that no instance is locked out for good.
    struct ClearOnExit {
        ~ClearOnExit() { frameRunning.store(false); }
    } clear;
    const int32_t now = GetTimeMs();
    switch (state) {
        case OFFLINE:
            if (!shutdown && !kicked && !gaveUp) {
                LogPrintf("OFFLINE - Connect()\n");
                Connect();
            }
            break;
        case CONNECT_THROTTLE:
            if (ClockSince(now, lastFailureMs) < 0 || ClockSince(now, lastFailureMs) > backoffSeconds * 1000) {
                LogPrintf("CONNECT_THROTTLE - Connect()\n");
                Connect();
            }
            break;
        case CONNECTING:
        case CONNECTED:
            PollSession(now);
            break;
        case DISCONNECT:
            LogPrintf("DISCONNECT\n");
            if (mpClient) mpClient->Disconnect();
            break;
        default:
            break;
    }
    const int32_t sinceCheck = ClockSince(now, lastKeepaliveMs);
    if (keepalive && IsConnected() && (sinceCheck < 0 || sinceCheck > KEEPALIVE_PERIOD_MS)) {
        lastKeepaliveMs = now;
        if (mpClient->pongReceived) {
            mpClient->pongReceived = false;
            mpClient->Ping(gloox::JID(server));
        } else {
            // The last ping got no answer at all: the session is dead, reconnect.
            state = DISCONNECT;
        }
    }
    return 0;
}

void znMGClient::PollSession(int32_t now) {
    const int32_t before = state;
    const int result = Poll();
    if (state != before) {
        // The library reported the end. A look-up or TCP failure of the attempt counts twice,
        // as when the connect call itself reports it.
        if (before == CONNECTING && (result == gloox::ConnDnsError || result == gloox::ConnConnectionRefused))
            onDisconnect(gloox::ConnConnectionRefused);
        return;
    }
    if (result != gloox::ConnNoError) {
        // The connection is gone without a word from the library: the ordinary failure path.
        onDisconnect(static_cast<gloox::ConnectionError>(result));
        return;
    }
    const int32_t sinceStart = ClockSince(now, attemptStartMs);
    if (!rosterFilled && (sinceStart < 0 || sinceStart > LOGIN_TIMEOUT_MS)) {
        LogPrintf("LOGIN TIMEOUT - Disconnect()\n");
        mpClient->Disconnect();
        // A connection that never opened is not reported by the library.
        if (state == before) onDisconnect(gloox::ConnConnectionRefused);
    }
}

void znMGClient::Disconnect(bool wait) {
    // Measured on a clock of its own: the session's clock may stand still or jump.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PENDING_REPLY_MS);
    const auto timeLeft = [&] { return std::chrono::steady_clock::now() < until; };
    // Only a live session is pumped for the reply: a Frame in any other state would connect.
    while (IsRequestPending() && (state == CONNECTING || state == CONNECTED) && timeLeft()) {
        if (Frame(true) != 0) {
            initialized = false;
            return;
        }
        usleep(100000);
    }
    if (wait && state == CONNECTED) {
        shutdown = true;
        state = DISCONNECT;
        mpClient->Disconnect();
        while (state != OFFLINE && timeLeft()) {
            Frame(true);
            if (state != OFFLINE) usleep(100000);
        }
        // The library never reported the end: the session is over all the same.
        state = OFFLINE;
    }
    initialized = false;
}

// ---- keepalive and the administrative namespace

void znMGClient::handlePing() {}

void znMGClient::handlePong(bool /*error*/) {
    if (mpClient) mpClient->pongReceived = true;
}

bool znMGClient::handleIq(const gloox::IQ& /*iq*/) { return true; }

void znMGClient::handleIqID(const gloox::IQ& /*iq*/, int /*context*/) {}

// ---- messages, roster and presence

void znMGClient::handleMessage(const gloox::Message& msg, gloox::MessageSession* /*session*/) {
    // An error bounce carries the player's own text back: it is nothing that contact said.
    if (msg.subtype() == gloox::Message::Error) return;
    const std::string body = msg.body();
    if (body.empty()) return;
    lastSender = msg.from().bare();
    if (listener) listener->OnMessage(lastSender, body);
}

std::string znMGClient::GetLastMessageSender() { return lastSender; }

void znMGClient::handleItemAdded(const gloox::JID& jid) {
    if (listener) listener->OnItemAdded(jid);
}

void znMGClient::handleItemSubscribed(const gloox::JID& jid) {
    if (listener) listener->OnItemSubscribed(jid, mpClient->GetSubscription(jid));
}

void znMGClient::handleItemRemoved(const gloox::JID& jid) {
    if (listener) listener->OnItemRemoved(jid);
}

void znMGClient::handleItemUpdated(const gloox::JID& jid) {
    if (listener) listener->OnItemUpdated(jid, mpClient->GetSubscription(jid));
}

void znMGClient::handleItemUnsubscribed(const gloox::JID& jid) {
    if (listener) listener->OnItemUnsubscribed(jid);
}

void znMGClient::handleRoster(const gloox::Roster& /*roster*/) {}

void znMGClient::handleRosterPresence(const gloox::RosterItem& item, const std::string& /*resource*/,
                                      gloox::Presence::PresenceType presence, const std::string& msg) {
    if (listener) listener->OnPresence(item.jidJID().bare(), IMPresenceNumber(presence), msg);
}

void znMGClient::handleSelfPresence(const gloox::RosterItem& /*item*/, const std::string& /*resource*/,
                                    gloox::Presence::PresenceType presence, const std::string& msg) {
    if (listener) listener->OnSelfPresence(IMPresenceNumber(presence), msg);
}

bool znMGClient::handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) {
    if (mpClient->IsSubscribedTo(jid))
        mpClient->AnswerSubscription(jid, true);
    else if (listener)
        listener->OnSubscribeRequest(jid, msg);
    // The answer goes out separately (or from the page later), never from this result.
    return false;
}

bool znMGClient::handleUnsubscriptionRequest(const gloox::JID& /*jid*/, const std::string& /*msg*/) { return false; }

void znMGClient::handleNonrosterPresence(const gloox::Presence& /*presence*/) {}

// The roster's answer came, as an error: the login is over all the same, so its deadline ends.
void znMGClient::handleRosterError(const gloox::IQ& /*iq*/) { rosterFilled = true; }

// ---- privacy lists

void znMGClient::handlePrivacyListNames(const std::string& active, const std::string& def,
                                        const gloox::StringList& lists) {
    // Our privacy manager hands them over by meaning (the library's own swaps the two).
    if (listener) listener->OnPrivacyNames(active, def, lists);
}

void znMGClient::handlePrivacyList(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items) {
    if (listener) listener->OnPrivacyList(name, items);
}

void znMGClient::handlePrivacyListChanged(const std::string& name) {
    if (listener) listener->OnPrivacyChanged(name);
}

void znMGClient::handlePrivacyListResult(const std::string& id, gloox::PrivacyListResult result) {
    if (listener) listener->OnPrivacyResult(id, static_cast<int32_t>(result));
}

// ---- the page's operations

bool znMGClient::RequestPrivacyListNames() {
    if (mpClient) mpClient->RequestPrivacyListNames();
    return true;
}

bool znMGClient::RequestPrivacyList(const char* name) {
    if (mpClient) mpClient->RequestPrivacyList(Text(name).c_str());
    return true;
}

bool znMGClient::SetPrivacyList(const char* name, const char* json) {
    return mpClient && mpClient->StorePrivacyList(Text(name).c_str(), json);
}

bool znMGClient::RemovePrivacyList(const char* name) {
    if (mpClient) mpClient->RemovePrivacyList(Text(name).c_str());
    return true;
}

bool znMGClient::ActivatePrivacyList(const char* name) {
    if (mpClient) mpClient->ActivatePrivacyList(Text(name).c_str());
    return true;
}

bool znMGClient::GetRosterJson(std::string& out) {
    if (!mpClient) {
        out = "null\n";
        return true;
    }
    mpClient->GetRosterJson(out);
    return true;
}

bool znMGClient::SendMessage(const char* to, const char* body) {
    // An address the library cannot read safely goes nowhere, whoever gave it to the page.
    if (skxmpp::HasUnreadablePart(Text(to))) return true;
    if (mpClient) mpClient->Send(gloox::Message(gloox::Message::Chat, gloox::JID(Text(to)), Text(body)));
    return true;
}

std::string znMGClient::SubscriptionNote() const {
    Json::Value note(Json::objectValue);
    note["FROM"] = nick;
    return JsonWriteCompact(note);
}

bool znMGClient::Subscribe(const char* name) {
    const std::string jid = Text(name) + "@" + server;
    if (mpClient) mpClient->Subscribe(jid.c_str(), Text(name).c_str(), SubscriptionNote().c_str());
    return true;
}

bool znMGClient::Unsubscribe(const char* jid) {
    if (mpClient) mpClient->RemoveRosterItem(Text(jid).c_str());
    return true;
}

bool znMGClient::AnswerSubscribeRequest(const char* name, bool accept) {
    const std::string jid = Text(name) + "@" + server;
    if (!mpClient || skxmpp::HasUnreadablePart(jid)) return true;
    mpClient->AnswerSubscription(gloox::JID(jid), accept);
    if (accept)
        Subscribe(name);
    else
        mpClient->RemoveRosterItem(jid.c_str());
    return true;
}

// ---- data packets and the handler registry

std::string znMGClient::SendPacket(const char* component, const char* command, const morrowgate::MPPayload& payload) {
    pendingComponent = Text(component);
    pendingMs = GetTimeMs();
    if (!mpClient) return std::string();
    if (payload.fieldCount() != 0) return mpClient->SendDataPacket(component, command, payload);
    return mpClient->SendDataPacketNoFields(component, command);
}

bool znMGClient::IsRequestPending() {
    if (pendingComponent.empty()) return false;
    const int32_t now = GetTimeMs();
    const int32_t sinceSent = ClockSince(now, pendingMs);
    if (sinceSent >= 0 && sinceSent <= PENDING_REPLY_MS) return true;
    // The answer is overdue, or the clock went back: stop waiting for it.
    pendingComponent.clear();
    return false;
}

void znMGClient::SendInstanceReady() {
    if (recipients.empty()) return;
    morrowgate::MPPayload payload;
    payload.setString("recipients", recipients).setString("key", key);
    SendPacket("userevent", "instance_ready", payload);
}

void znMGClient::SendGetId() {
    morrowgate::MPPayload payload;
    payload.setString("player_nick", nick);
    SendPacket("pub", "getid", payload);
}

void znMGClient::SendIpDiscovery() { SendPacket("servertools", "ipdiscovery", morrowgate::MPPayload()); }

void znMGClient::ReportError(int code, const char* message) {
    morrowgate::MPPayload payload;
    payload.setInt("code", code).setString("msg", Text(message));
    SendPacket("skbugs", "notifyerror", payload);
    if (recipients.empty()) return;
    payload.setString("recipients", recipients);
    SendPacket("userevent", "notifyerror", payload);
}

void znMGClient::handleDataPacket(const morrowgate::MPDataPacket& packet) {
    // A packet of the awaited component, of any command, is the awaited answer.
    if (packet.getComponent() == pendingComponent) pendingComponent.clear();
    const auto entry = packetHandlers.find(packet.getComponent());
    if (entry != packetHandlers.end()) {
        // Any user can address an "mgxml" iq to the player; only the service's own packets
        // may become notices in the page.
        if (!IsFromService(packet.getFrom())) return;
        // The handlers take the packet by pointer; they share one copy of it.
        morrowgate::MPDataPacket copy(packet);
        for (znPacketHandler* handler : entry->second) handler->HandlePacket(packet.getCommand(), &copy);
        return;
    }
    if (packet.getComponent() == "userevent" && packet.getCommand() == "ping" && IsFromService(packet.getFrom())) {
        morrowgate::MPPayload payload;
        payload.setString("recipients", packet.getFrom());
        SendPacket("userevent", "pong", payload);
    }
}

bool znMGClient::IsFromService(const std::string& from) const {
    if (!environmentComponent || !*environmentComponent || from.empty()) return false;
    const std::string serviceDomain = gloox::JID(environmentComponent).server();
    const std::string senderDomain = gloox::JID(from).server();
    return !serviceDomain.empty() && strcasecmp(senderDomain.c_str(), serviceDomain.c_str()) == 0;
}

void znMGClient::RegisterPacketHandler(const char* component, znPacketHandler* handler) {
    packetHandlers[Text(component)].push_back(handler);
}

void znMGClient::UnregisterPacketHandler(const char* component, const std::string& handlerName) {
    const auto entry = packetHandlers.find(Text(component));
    if (entry == packetHandlers.end()) return;
    std::list<znPacketHandler*>& handlers = entry->second;
    const auto it =
        std::find_if(handlers.begin(), handlers.end(), [&](znPacketHandler* h) { return h->GetName() == handlerName; });
    if (it != handlers.end()) handlers.erase(it);
}

size_t znMGClient::HandlerCount(const std::string& component) const {
    const auto entry = packetHandlers.find(component);
    return entry == packetHandlers.end() ? 0 : entry->second.size();
}

std::vector<znPacketHandler*> znMGClient::GetPacketHandlers(const std::string& component) const {
    const auto entry = packetHandlers.find(component);
    if (entry == packetHandlers.end()) return {};
    return std::vector<znPacketHandler*>(entry->second.begin(), entry->second.end());
}
