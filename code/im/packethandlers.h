// The packet handlers of the components "tourney", "lfgame" and "comm": each turns a
// data packet of its component into messages for the page. The worker thread owns
// them and registers them with the IM session manager under their names.
//
// SEAM: names and the stored values only; the commands come with the messaging change.
#pragma once

#include "plugin/pluginmessages.h"

#include <string>

namespace morrowgate {
class MPDataPacket;
}
class znTessaroNP;

class znPacketHandler {
public:
    explicit znPacketHandler(const std::string& componentName) : name(componentName) {}
    virtual ~znPacketHandler() = default;

    virtual const std::string& GetName() { return name; }
    virtual void HandlePacket(const std::string& /*command*/, morrowgate::MPDataPacket* /*packet*/) {}
    virtual void NotifyGroup(const std::string& /*command*/, morrowgate::MPDataPacket* /*packet*/) {}
    virtual void Reserved() {}

    std::string name;
    void* context = nullptr;  // the plug-in's X window; no handler reads it
};

// What the three handlers share: where their messages go.
class znPostingPacketHandler : public znPacketHandler {
public:
    using znPacketHandler::znPacketHandler;

    znTessaroNP* owner = nullptr;
    PostPluginMessageFunc postMessage = nullptr;
};

class znTourneyPacketHandler : public znPostingPacketHandler {
public:
    znTourneyPacketHandler() : znPostingPacketHandler("tourney") {}
};

class znLFGPacketHandler : public znPostingPacketHandler {
public:
    znLFGPacketHandler() : znPostingPacketHandler("lfgame") {}
};

class znCommPacketHandler : public znPostingPacketHandler {
public:
    znCommPacketHandler() : znPostingPacketHandler("comm") {}
};
