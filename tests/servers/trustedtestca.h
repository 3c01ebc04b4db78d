// TrustedTestCa: while one lives, every skxmpp::Client made in this process (those of the
// plug-in's own instances too) trusts the build's test CA, which signed the certificate the test
// servers offer; the configured bundle is back once it has gone. Make it before the clients.
// For programs that link skarvel_core and skarvel_testservers.
#pragma once

#include <string>

#include "ejabberdserver.h"
#include "im/xmpp/client.h"

class TrustedTestCa {
public:
    TrustedTestCa() { skxmpp::SetTrustedCaFile(TestCaFile()); }
    TrustedTestCa(const TrustedTestCa&) = delete;
    TrustedTestCa& operator=(const TrustedTestCa&) = delete;
    ~TrustedTestCa() { skxmpp::SetTrustedCaFile(std::string()); }
};
