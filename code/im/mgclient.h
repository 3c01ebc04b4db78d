// znMGClient: the IM session manager, owned by the worker thread: connection state,
// roster, presence, privacy lists, chat and the data-packet handler registry. Every
// call runs under the worker thread's mutex.
//
// SEAM: the manager comes with the messaging change. The stand-in keeps the
// initialised mark and the handler registry, and records every call for the tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

class MGIMListener;
class znMPClient;
class znPacketHandler;

class znMGClient {
public:
    explicit znMGClient(znMPClient* mpClient);
    virtual ~znMGClient() = default;

    void Init(const char* user, const char* password, const char* environment, int resourceFlag);
    bool IsInitialized();
    void SetListener(MGIMListener* listener);
    int Frame(bool keepalive);
    void Disconnect(bool wait);
    void SetBaseUrl(const char* url);
    void SetSuppressPresence(bool suppress);
    void RegisterPacketHandler(const char* component, znPacketHandler* handler);
    void UnregisterPacketHandler(const char* component, const std::string& handlerName);

    bool AnswerSubscribeRequest(const char* player, bool accept);
    bool Unsubscribe(const char* jid);
    bool Subscribe(const char* player);
    bool SendMessage(const char* to, const char* body);
    bool GetRosterJson(std::string& out);
    bool ActivatePrivacyList(const char* name);
    bool RemovePrivacyList(const char* name);
    bool SetPrivacyList(const char* name, const char* json);
    bool RequestPrivacyList(const char* name);
    bool RequestPrivacyListNames();

    // SEAM: what the stand-in was asked, in order, and the registry.
    std::vector<std::string> SeamCalls();
    std::vector<znPacketHandler*> SeamHandlers(const std::string& component);
    MGIMListener* SeamListener();

private:
    void Record(const std::string& call);

    [[maybe_unused]] znMPClient* mpClient;
    MGIMListener* listener = nullptr;
    bool initialized = false;
    std::map<std::string, std::vector<znPacketHandler*>> packetHandlers;
    std::mutex seamLock;
    std::vector<std::string> seamCalls;
};
