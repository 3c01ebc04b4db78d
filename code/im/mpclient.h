// znMPClient: the thread-safe XMPP facade, the one door to the XMPP library. It owns the
// instance's protocol client; every operation takes the facade's recursive mutex, makes
// one call into the library or the protocol extension, and releases the mutex on every
// path out. Nothing the page or the game sends through it goes out before the session is
// established (skxmpp::Client::established): it is dropped, as without a connection. Created
// by the instance before the worker thread and deleted after it; only the IM session manager
// calls it (and a launch hands its address to the game core).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gloox/jid.h>

#include "plugin/linux/sysmutex.h"

namespace gloox {
class ConnectionListener;
class IQ;
class IqHandler;
class Message;
class MessageHandler;
class PresenceHandler;
class PrivacyListHandler;
class RosterListener;
class Tag;
}  // namespace gloox

namespace skxmpp {
class PingHandler;
}

namespace morrowgate {
class MPClient;
class MPHandler;
class MPPayload;
class MPPlayerRecord;
class PlayerStore;
}  // namespace morrowgate

class znMPClient {
public:
    // The instance passes an empty server; the session manager sets it before it connects.
    znMPClient(const char* server, const char* version);
    virtual ~znMPClient();
    znMPClient(const znMPClient&) = delete;
    znMPClient& operator=(const znMPClient&) = delete;

    // Connection. Receive's callbacks run inside it, on the calling thread, with the mutex held.
    bool Connect(bool block);
    int32_t Receive(int32_t timeoutMicroseconds);  // the library's connection error code
    void Disconnect();
    void Send(const gloox::Message& message);
    void Send(gloox::Tag* stanza);  // the library sends and frees it
    void SetServer(const char* server);
    void SetUsername(const char* username);
    void SetPassword(const char* password);
    void SetResource(const char* resource);
    std::string GetUsername();
    void SetComponentJid(const char* jid);
    void SetBaseUrl(const char* url);

    // Session facts kept across reconnects.
    void CountConnectAttempt();
    bool TooManyConnectAttempts();  // the 25th failed attempt in a row ends the retries
    void ResetConnectAttempts();
    void SetKicked();
    bool WasKicked();
    int32_t GetStreamError();  // gloox::StreamError; compare with gloox::StreamErrorConflict

    // Receivers of the session manager, in registration pairs.
    void RegisterMessageHandler(gloox::MessageHandler* handler);
    void RemoveMessageHandler(gloox::MessageHandler* handler);
    void RegisterConnectionListener(gloox::ConnectionListener* listener);
    void RemoveConnectionListener(gloox::ConnectionListener* listener);
    void RegisterMPHandler(morrowgate::MPHandler* handler);  // twice is a fatal error
    void RemoveMPHandler(morrowgate::MPHandler* handler);
    void RegisterPingHandler(skxmpp::PingHandler* handler);
    void RemovePingHandler(skxmpp::PingHandler* handler);
    void RegisterPrivacyListHandler(gloox::PrivacyListHandler* handler);
    void RemovePrivacyListHandler(gloox::PrivacyListHandler* handler);
    // The one roster listener; it answers subscription requests itself.
    void SetRosterListener(gloox::RosterListener* listener);
    void ClearRosterListener();
    void AddExtraRosterListener(gloox::RosterListener* listener);
    void RemoveExtraRosterListener(gloox::RosterListener* listener);
    void RegisterIqHandler(gloox::IqHandler* handler, const char* xmlns);
    void RemoveIqHandler(gloox::IqHandler* handler, const char* xmlns);

    // Roster and subscriptions.
    int32_t GetSubscription(const gloox::JID& jid);  // 0 when the JID is not in the roster
    bool IsSubscribedTo(const gloox::JID& jid);      // subscription 4, 5 or 8
    bool AnswerSubscription(const gloox::JID& jid, bool accept);
    bool Subscribe(const char* jid, const char* name, const char* message);
    bool RemoveRosterItem(const char* jid);
    bool GetRosterJson(std::string& out);

    // Privacy lists; the server's answers reach the privacy-list handler later.
    bool RequestPrivacyListNames();
    bool RequestPrivacyList(const char* name);
    bool RemovePrivacyList(const char* name);
    bool ActivatePrivacyList(const char* name);
    bool StorePrivacyList(const char* name, const char* json);  // false when the JSON is unusable

    // Data packets (the iq identifier comes back) and the keepalive ping.
    std::string SendDataPacket(const char* component, const char* command, const morrowgate::MPPayload& payload);
    std::string SendDataPacketNoFields(const char* component, const char* command);
    void Ping(const gloox::JID& to);

    // Offered; nothing in the plug-in calls these.
    void AppendPlayerRecord(const std::string& nick, const std::string& id, const std::string& key,
                            const morrowgate::MPPlayerRecord& record);
    void ClearPlayers();
    std::string GetPlayerJson(const std::string& id);
    morrowgate::PlayerStore* GetPlayerStore();  // unlocked access: the caller holds Mutex()
    void RemoveIdHandler(gloox::IqHandler* handler);
    // Sends the iq and routes the answer to its id, with context, to handler (the library
    // tracks an id only as it sends it).
    void TrackId(gloox::IQ& iq, gloox::IqHandler* handler, int context);
    int32_t GetConnectionState();  // gloox::ConnectionState
    // presence as the page numbers it (1 available ... 6 unavailable); 0 or any other number sends none.
    void SetPresence(int32_t presence, int32_t priority, const char* status);
    gloox::JID GetJid();
    void RegisterPresenceHandler(gloox::PresenceHandler* handler);
    void RemovePresenceHandler(gloox::PresenceHandler* handler);
    const char* GetVersionString();
    // baseUrl followed by the buffer's text after prefix's length, back into the buffer
    // (truncated to size, always terminated).
    void RebaseUrl(const char* prefix, char* buffer, size_t size);

    // The client's own presence held back while the page asks for it.
    void SetSuppressPresence(bool suppress);
    // For callers of GetPlayerStore, which must hold it while they use the store.
    znRecursiveMutex& Mutex() { return mutex; }

    // Written by the session manager on the worker thread only, without the mutex.
    bool pongReceived = false;

private:
    struct ClientDeleter {
        void operator()(morrowgate::MPClient* client) const;
    };

    znRecursiveMutex mutex;
    std::unique_ptr<morrowgate::MPClient, ClientDeleter> client;
    bool kicked = false;
    int32_t connectAttempts = 0;
    std::string versionText;
    std::string baseUrl;
    // The stanza-extension type that stands for each namespace with iq handlers.
    std::map<std::string, int> iqNamespaces;
};
