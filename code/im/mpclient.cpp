#include "im/mpclient.h"

// Interim: construction only, until the protocol client lands in code/im/morrowgate.
void znMPClient::ClientDeleter::operator()(morrowgate::MPClient*) const {}

znMPClient::znMPClient(const char* /*server*/, const char* version) : versionText(version ? version : "") {
    pongReceived = true;
}

znMPClient::~znMPClient() = default;
