// The packet handlers of the components "tourney", "lfgame" and "comm": each turns a
// data packet of its component into messages for the page (a text message with the
// payload as indented JSON, or a flag message for a group packet). The worker thread
// owns them and registers them with the IM session manager, which calls HandlePacket
// for every packet of their component on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/pluginmessages.h"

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

// One row of a handler's command table: the command's text and the number its messages carry.
struct PacketCommand {
    const char* text;
    int32_t number;
};

// The shape the three handlers share: the packet's route to the page and where the
// messages go. A handler adds only its component, its command table and its two codes.
class znPostingPacketHandler : public znPacketHandler {
public:
    void HandlePacket(const std::string& command, morrowgate::MPDataPacket* packet) override;
    // The flag message for a known command; the packet is not read.
    void NotifyGroup(const std::string& command, morrowgate::MPDataPacket* packet) override;
    void Reserved() override {}

    // A payload member "GR" whose text is not "1:1" makes the packet a group packet.
    virtual bool IsGroupPacket(morrowgate::MPDataPacket* packet);
    virtual void Init(void* windowContext, znTessaroNP* messageOwner, PostPluginMessageFunc messageFunc);
    // The command's number from the table, exact bytes; 0 when unknown.
    virtual int32_t LookupCommand(const std::string& command);

    // The text message: b is a zero-terminated copy (new[]) that the receiver frees.
    void PostPacket(int32_t number, const std::string& text);
    // The flag message with value as b.
    void PostStatus(int32_t number, uint64_t value);

    int32_t TextCode() const { return textCode; }
    int32_t FlagCode() const { return flagCode; }

    znTessaroNP* owner = nullptr;
    PostPluginMessageFunc postMessage = nullptr;

protected:
    template <size_t N>
    znPostingPacketHandler(const std::string& componentName, const PacketCommand (&table)[N], int32_t textMessage,
                           int32_t flagMessage)
        : znPacketHandler(componentName),
          commands(table),
          commandCount(N),
          textCode(textMessage),
          flagCode(flagMessage) {}

private:
    const PacketCommand* commands;
    size_t commandCount;
    int32_t textCode;
    int32_t flagCode;
};

// "tourney": 1 "start", 2 "matchplayeradd", 3 "boutstart".
class znTourneyPacketHandler : public znPostingPacketHandler {
public:
    znTourneyPacketHandler();
    explicit znTourneyPacketHandler(const std::string& componentName);
};

// "lfgame": 1 "gamenotification", 2 "cancelnotification".
class znLFGPacketHandler : public znPostingPacketHandler {
public:
    znLFGPacketHandler();
    explicit znLFGPacketHandler(const std::string& componentName);
};

// "comm": 1 "sendmessage".
class znCommPacketHandler : public znPostingPacketHandler {
public:
    znCommPacketHandler();
    explicit znCommPacketHandler(const std::string& componentName);
};
