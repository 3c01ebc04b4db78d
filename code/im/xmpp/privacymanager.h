// skxmpp::PrivacyManager: privacy lists (XEP-0016) for one client, with the interface of
// gloox::PrivacyManager. The client owns one for its whole life. Unlike the library's own it
// reads the server's answers defensively (an error iq without <error/>, a list out of form or
// odd children give the handler a failure result, never a crash) and hands the names to
// handlePrivacyListNames in the order the handler declares them: active, then default.
#pragma once

#include <gloox/iqhandler.h>
#include <gloox/privacylisthandler.h>

#include <string>

namespace gloox {
class ClientBase;
class Tag;
}  // namespace gloox

namespace skxmpp {

class PrivacyManager : public gloox::IqHandler {
public:
    // Registers for "jabber:iq:privacy" with parent, which must outlive the manager.
    explicit PrivacyManager(gloox::ClientBase* parent);
    ~PrivacyManager() override;
    PrivacyManager(const PrivacyManager&) = delete;
    PrivacyManager& operator=(const PrivacyManager&) = delete;

    // Each returns the request's iq id; its outcome reaches the handler later (while
    // disconnected nothing goes out and no answer comes).
    std::string store(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& list);
    std::string requestListNames();
    std::string requestList(const std::string& name);
    std::string removeList(const std::string& name);
    std::string setDefault(const std::string& name);
    std::string unsetDefault();
    std::string setActive(const std::string& name);
    std::string unsetActive();

    // The one handler; registering replaces the previous one.
    void registerPrivacyListHandler(gloox::PrivacyListHandler* handler) { this->handler = handler; }
    void removePrivacyListHandler() { handler = nullptr; }

    bool handleIq(const gloox::IQ& iq) override;
    void handleIqID(const gloox::IQ& iq, int context) override;

private:
    enum Request { RequestNames, RequestList, Activate, Default, UnsetActivate, UnsetDefault, Remove, Store };
    std::string operation(Request request, const std::string& name);
    std::string sendQuery(Request request, gloox::Tag* query);

    gloox::ClientBase* parent;
    gloox::PrivacyListHandler* handler = nullptr;
};

}  // namespace skxmpp
