#include "im/mpclient.h"

znMPClient::znMPClient(const char* /*server*/, const char* version) : versionText(version ? version : "") {}
