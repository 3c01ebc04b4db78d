// ServerRows: while one lives, every environment row names one test server (host, with its
// port, and the protocol component's JID), and the sessions made meanwhile trust the test CA
// that signed the server's certificate. For tests that make the session manager or a plug-in
// instance in their own process.
#pragma once

#include <string>

#include "ejabberdserver.h"
#include "im/mgclient.h"
#include "trustedtestca.h"

namespace sessiontest {

struct ServerRows {
    explicit ServerRows(const EjabberdServer& server) : ServerRows(server.HostWithPort(), server.ComponentDomain()) {}
    ServerRows(const std::string& h, const std::string& c) : host(h), component(c) {
        const char* names[IM_ENVIRONMENT_COUNT] = {"skarvel", "focus", "lan", "byoc", "test"};
        for (int i = 0; i < IM_ENVIRONMENT_COUNT; ++i)
            rows[i] = {names[i], host.c_str(), component.c_str(), i == IM_ENVIRONMENT_COUNT - 1};
        SetIMEnvironmentTable(&rows);
    }
    ServerRows(const ServerRows&) = delete;
    ServerRows& operator=(const ServerRows&) = delete;
    ~ServerRows() { SetIMEnvironmentTable(nullptr); }
    TrustedTestCa trust;
    std::string host, component;
    IMEnvironment rows[IM_ENVIRONMENT_COUNT];
};

}  // namespace sessiontest
