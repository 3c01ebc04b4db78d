// znMGClient: the IM session manager, one per plug-in instance, owned by the worker thread.
// It keeps the player's XMPP session through the facade znMPClient: environment and
// credentials, the connection state machine with its back-off and keepalive, the roster,
// presence, privacy-list and chat callbacks turned into MGIMListener notifications, the
// page's ten IM operations, and the data packets with their handler registry. Every call
// runs under the worker thread's mutex; the library's callbacks run inside Frame.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gloox/gloox.h>
#include <gloox/iqhandler.h>
#include <gloox/messagehandler.h>
#include <gloox/privacylisthandler.h>
#include <gloox/rosterlistener.h>

#include "im/morrowgate/mpclient.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/ping.h"
#include "skarvel_settings.h"

class MGIMListener;
class znMPClient;
class znPacketHandler;

namespace morrowgate {
class MPPayload;
}

// One environment: its name, the XMPP host (may carry ":port", which serves only the
// connection), the protocol component's JID, and whether it is the test environment.
struct IMEnvironment {
    const char* name;
    const char* host;
    const char* component;
    bool testEnvironment;
};

constexpr int IM_ENVIRONMENT_COUNT = 5;

// The row for a name, compared without regard to case; the last row takes every name that
// matches none of the first four, the empty name and null included.
const IMEnvironment& SelectIMEnvironment(const char* name);

// The seam of the environment rows: tests point them at servers of their own (the rows
// must outlive every session that selects them); null restores the built-in rows.
void SetIMEnvironmentTable(const IMEnvironment (*rows)[IM_ENVIRONMENT_COUNT]);

// The names of the library's connection errors, "ConnNoError" to "ConnNotConnected".
extern const char* const IM_CONNECTION_ERROR_NAMES[19];

// Copies text upper-cased into buffer up to its first '@' or its end, at most size - 1
// characters, always terminated.
void UpperUntilAt(const char* text, char* buffer, size_t size);

class znMGClient : public gloox::MessageHandler,
                   public morrowgate::MPHandler,
                   public skxmpp::ConnectionListener,
                   public gloox::RosterListener,
                   public gloox::PrivacyListHandler,
                   public skxmpp::PingHandler,
                   public gloox::IqHandler {
public:
    enum State : int32_t { OFFLINE = 0, CONNECT_THROTTLE = 1, CONNECTING = 2, CONNECTED = 3, DISCONNECT = 4 };

    static constexpr int32_t KEEPALIVE_PERIOD_MS = 300000;
    static constexpr int32_t PENDING_REPLY_MS = 5000;
    static constexpr int32_t BACKOFF_LIMIT_SECONDS = 25;
    static constexpr int32_t POLL_TIMEOUT_US = 10;
    // From the start of an attempt to the roster; a login that takes longer fails.
    static constexpr int32_t LOGIN_TIMEOUT_MS = SKARVEL_XMPP_LOGIN_TIMEOUT_MS;

    // Registers nothing and leaves the facade null: such a manager never connects.
    znMGClient();
    // A null facade is taken as the constructor without arguments takes it.
    explicit znMGClient(znMPClient* mpClient);
    ~znMGClient() override;
    znMGClient(const znMGClient&) = delete;
    znMGClient& operator=(const znMGClient&) = delete;

    // ---- the library's callbacks (worker thread, inside Frame)
    void handleMessage(const gloox::Message& msg, gloox::MessageSession* session = nullptr) override;

    virtual void Init(const char* user, const char* password, const char* environment, int resourceFlag);
    virtual bool IsInitialized();

    void handleDataPacket(const morrowgate::MPDataPacket& packet) override;

    void onConnect() override;
    void onRosterFilled() override;
    void onDisconnect(gloox::ConnectionError error) override;
    // Only a verified certificate keeps the connection.
    bool onTLSConnect(const gloox::CertInfo& info) override;

    virtual void SetListener(MGIMListener* listener);
    virtual void SetCredentials(const std::string& user, const std::string& password, int resourceFlag);
    virtual void SetInstance(const std::string& text);
    virtual void Connect();
    virtual int Poll();
    // 0, or 1 when refused because a Frame of any instance is running.
    virtual int Frame(bool keepalive);
    virtual const char* GetUsername();
    virtual std::string GetLastMessageSender();

    // ---- the page's operations (browser thread, under the worker thread's mutex)
    virtual bool RequestPrivacyListNames();
    virtual bool RequestPrivacyList(const char* name);
    virtual bool SetPrivacyList(const char* name, const char* json);
    virtual bool RemovePrivacyList(const char* name);
    virtual bool ActivatePrivacyList(const char* name);
    virtual bool GetRosterJson(std::string& out);
    virtual bool SendMessage(const char* to, const char* body);
    virtual bool Subscribe(const char* name);
    virtual bool Unsubscribe(const char* jid);
    virtual bool AnswerSubscribeRequest(const char* name, bool accept);

    virtual bool IsConnected();
    virtual bool IsTestEnvironment();

    void handleItemAdded(const gloox::JID& jid) override;
    void handleItemSubscribed(const gloox::JID& jid) override;
    void handleItemRemoved(const gloox::JID& jid) override;
    void handleItemUpdated(const gloox::JID& jid) override;
    void handleItemUnsubscribed(const gloox::JID& jid) override;
    void handleRoster(const gloox::Roster& roster) override;
    void handleRosterPresence(const gloox::RosterItem& item, const std::string& resource,
                              gloox::Presence::PresenceType presence, const std::string& msg) override;
    void handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                            gloox::Presence::PresenceType presence, const std::string& msg) override;
    bool handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
    bool handleUnsubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
    void handleNonrosterPresence(const gloox::Presence& presence) override;
    void handleRosterError(const gloox::IQ& iq) override;

    void handlePrivacyListNames(const std::string& active, const std::string& def,
                                const gloox::StringList& lists) override;
    void handlePrivacyList(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items) override;
    void handlePrivacyListChanged(const std::string& name) override;
    void handlePrivacyListResult(const std::string& id, gloox::PrivacyListResult result) override;

    void handlePing() override;
    void handlePong(bool error) override;
    // The administrative namespace: taken, never answered.
    bool handleIq(const gloox::IQ& iq) override;
    void handleIqID(const gloox::IQ& iq, int context) override;

    virtual void ReportError(int code, const char* message);
    virtual void RegisterPacketHandler(const char* component, znPacketHandler* handler);
    virtual void UnregisterPacketHandler(const char* component, const std::string& handlerName);
    virtual void Disconnect(bool wait);
    virtual void SetBaseUrl(const char* url);
    virtual void SetSuppressPresence(bool suppress);
    virtual void SendGetId();
    virtual void SendIpDiscovery();
    virtual void RegisterHandlers();

    // ---- data packets
    // Sends through the facade and makes the packet the awaited one; the iq's id comes back.
    std::string SendPacket(const char* component, const char* command, const morrowgate::MPPayload& payload);
    void SendInstanceReady();
    // A packet was sent at most PENDING_REPLY_MS ago and none of its component came since.
    bool IsRequestPending();

    // ---- for inspection
    int32_t GetState() const { return state; }
    int32_t GetBackoffSeconds() const { return backoffSeconds; }
    bool HasGivenUp() const { return gaveUp; }
    bool WasKicked() const { return kicked; }
    const std::string& GetPendingComponent() const { return pendingComponent; }
    const std::string& GetNick() const { return nick; }
    const std::string& GetServer() const { return server; }
    const std::string& GetRecipients() const { return recipients; }
    const std::string& GetKey() const { return key; }
    size_t HandlerCount(const std::string& component) const;
    std::vector<znPacketHandler*> GetPacketHandlers(const std::string& component) const;

private:
    void UnregisterHandlers();
    // Frame's step while CONNECTING or CONNECTED: reads the stream, and fails the attempt the
    // ordinary way when the connection is gone unreported or the login overran its deadline.
    void PollSession(int32_t now);
    // The sender is the environment's component or an address at its domain; before Init
    // there is no component, and nobody is.
    bool IsFromService(const std::string& from) const;
    // The subscription note: {"FROM":nick} as the compact writer gives it.
    std::string SubscriptionNote() const;

    int32_t resourceFlag = 0;
    znMPClient* mpClient = nullptr;
    MGIMListener* listener = nullptr;
    std::string nick;
    std::string server;
    bool initialized = false;
    std::map<std::string, std::list<znPacketHandler*>> packetHandlers;
    std::string lastSender;
    int32_t state = OFFLINE;
    int32_t lastKeepaliveMs = 0;
    int32_t lastFailureMs = 0;
    int32_t attemptStartMs = 0;
    bool rosterFilled = false;  // in this attempt
    int32_t backoffSeconds = 0;
    bool gaveUp = false;
    bool shutdown = false;
    bool kicked = false;
    std::string pendingComponent;
    int32_t pendingMs = 0;
    bool testEnvironment = false;
    std::string recipients;
    std::string key;
    const char* environmentHost = nullptr;
    const char* environmentComponent = nullptr;
    std::string usernameText;  // what GetUsername hands out
};
