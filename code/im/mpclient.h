// znMPClient: the thread-safe XMPP facade (one recursive mutex around every call into
// the XMPP library), created by the instance before the worker thread and deleted
// after it; only the IM session manager calls it.
//
// SEAM: the facade comes with the messaging change; here only its construction.
#pragma once

#include <string>

class znMPClient {
public:
    znMPClient(const char* server, const char* version);
    virtual ~znMPClient() = default;

private:
    [[maybe_unused]] std::string versionText;
};
