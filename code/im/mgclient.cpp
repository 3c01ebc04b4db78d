#include "im/mgclient.h"

#include "im/packethandlers.h"

namespace {
std::string Text(const char* s) { return s ? s : "(null)"; }
}  // namespace

znMGClient::znMGClient(znMPClient* mp) : mpClient(mp) {}

void znMGClient::Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(seamLock);
    seamCalls.push_back(call);
}

void znMGClient::Init(const char* user, const char* password, const char* environment, int resourceFlag) {
    Record("Init " + Text(user) + " " + Text(password) + " " + Text(environment) + " " + std::to_string(resourceFlag));
    if (user && *user && password && *password) initialized = true;
}

bool znMGClient::IsInitialized() { return initialized; }

void znMGClient::SetListener(MGIMListener* l) {
    std::lock_guard<std::mutex> hold(seamLock);
    seamCalls.push_back(l ? "SetListener" : "SetListener none");
    listener = l;
}

int znMGClient::Frame(bool keepalive) {
    Record(std::string("Frame ") + (keepalive ? "1" : "0"));
    return 0;
}

void znMGClient::Disconnect(bool wait) {
    Record(std::string("Disconnect ") + (wait ? "1" : "0"));
    initialized = false;
}

void znMGClient::SetBaseUrl(const char* url) { Record("SetBaseUrl " + Text(url)); }

void znMGClient::SetSuppressPresence(bool suppress) {
    Record(std::string("SetSuppressPresence ") + (suppress ? "1" : "0"));
}

void znMGClient::RegisterPacketHandler(const char* component, znPacketHandler* handler) {
    std::lock_guard<std::mutex> hold(seamLock);
    seamCalls.push_back("Register " + Text(component));
    packetHandlers[component].push_back(handler);
}

void znMGClient::UnregisterPacketHandler(const char* component, const std::string& handlerName) {
    std::lock_guard<std::mutex> hold(seamLock);
    seamCalls.push_back("Unregister " + Text(component) + " " + handlerName);
    const auto entry = packetHandlers.find(component);
    if (entry == packetHandlers.end()) return;
    for (auto it = entry->second.begin(); it != entry->second.end(); ++it) {
        if ((*it)->GetName() == handlerName) {
            entry->second.erase(it);
            return;
        }
    }
}

bool znMGClient::AnswerSubscribeRequest(const char* player, bool accept) {
    Record("AnswerSubscribeRequest " + Text(player) + (accept ? " 1" : " 0"));
    return true;
}

bool znMGClient::Unsubscribe(const char* jid) {
    Record("Unsubscribe " + Text(jid));
    return true;
}

bool znMGClient::Subscribe(const char* player) {
    Record("Subscribe " + Text(player));
    return true;
}

bool znMGClient::SendMessage(const char* to, const char* body) {
    Record("SendMessage " + Text(to) + " " + Text(body));
    return true;
}

bool znMGClient::GetRosterJson(std::string& out) {
    Record("GetRosterJson");
    out = "null\n";
    return true;
}

bool znMGClient::ActivatePrivacyList(const char* name) {
    Record("ActivatePrivacyList " + Text(name));
    return true;
}

bool znMGClient::RemovePrivacyList(const char* name) {
    Record("RemovePrivacyList " + Text(name));
    return true;
}

bool znMGClient::SetPrivacyList(const char* name, const char* json) {
    Record("SetPrivacyList " + Text(name) + " " + Text(json));
    return true;
}

bool znMGClient::RequestPrivacyList(const char* name) {
    Record("RequestPrivacyList " + Text(name));
    return true;
}

bool znMGClient::RequestPrivacyListNames() {
    Record("RequestPrivacyListNames");
    return true;
}

std::vector<std::string> znMGClient::SeamCalls() {
    std::lock_guard<std::mutex> hold(seamLock);
    return seamCalls;
}

std::vector<znPacketHandler*> znMGClient::SeamHandlers(const std::string& component) {
    std::lock_guard<std::mutex> hold(seamLock);
    const auto entry = packetHandlers.find(component);
    return entry == packetHandlers.end() ? std::vector<znPacketHandler*>() : entry->second;
}

MGIMListener* znMGClient::SeamListener() {
    std::lock_guard<std::mutex> hold(seamLock);
    return listener;
}
