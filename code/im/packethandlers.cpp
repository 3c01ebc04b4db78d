#include "im/packethandlers.h"

#include <json/value.h>

#include <cstring>

#include "im/morrowgate/mpdatapacket.h"
#include "plugin/jsonnumbers.h"

namespace {

// Searched in order; "invalid" answers 0 like any unknown command.
const PacketCommand TourneyCommands[] = {{"invalid", 0}, {"start", 1}, {"matchplayeradd", 2}, {"boutstart", 3}};
const PacketCommand LFGCommands[] = {{"invalid", 0}, {"gamenotification", 1}, {"cancelnotification", 2}};
const PacketCommand CommCommands[] = {{"invalid", 0}, {"sendmessage", 1}};

const char kOneToOne[] = "1:1";

}  // namespace

void znPostingPacketHandler::HandlePacket(const std::string& command, morrowgate::MPDataPacket* packet) {
    if (IsGroupPacket(packet)) {
        NotifyGroup(command, packet);
        return;
    }
    const int32_t number = LookupCommand(command);
    if (number == 0) return;
    std::string text;
    Json::Value payload;
    if (packet->parseData(payload)) {
        // jsoncpp's styled layout, but with our reals: its own styled writer gives 0.1 as 17 digits.
        text = JsonWriteIndented(payload);
    } else {
        // Deliberately both: the flag, then the text event with an empty text.
        NotifyGroup(command, packet);
    }
    PostPacket(number, text);
}

void znPostingPacketHandler::NotifyGroup(const std::string& command, morrowgate::MPDataPacket* /*packet*/) {
    const int32_t number = LookupCommand(command);
    if (number != 0) PostStatus(number, 1);
}

bool znPostingPacketHandler::IsGroupPacket(morrowgate::MPDataPacket* packet) {
    Json::Value payload;
    packet->parseData(payload);  // a payload that does not parse leaves null: no "GR"
    if (!payload.isObject() || !payload.isMember("GR")) return false;
    // A null "GR" reads as the empty text, a boolean as "true" or "false", and a number, array
    // or object has no text at all: of all of them only the string "1:1" is a one-to-one packet.
    const Json::Value& group = payload["GR"];
    return !(group.isString() && group.asString() == kOneToOne);
}

void znPostingPacketHandler::Init(void* windowContext, znTessaroNP* messageOwner, PostPluginMessageFunc messageFunc) {
    context = windowContext;
    owner = messageOwner;
    postMessage = messageFunc;
}

int32_t znPostingPacketHandler::LookupCommand(const std::string& command) {
    for (size_t i = 0; i < commandCount; ++i)
        if (command == commands[i].text) return commands[i].number;
    return 0;
}

// Before the worker thread has wired a handler there is nowhere to post to.
void znPostingPacketHandler::PostPacket(int32_t number, const std::string& text) {
    if (postMessage == nullptr) return;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    postMessage(owner, textCode, static_cast<uint64_t>(number), reinterpret_cast<uintptr_t>(copy));
}

void znPostingPacketHandler::PostStatus(int32_t number, uint64_t value) {
    if (postMessage == nullptr) return;
    postMessage(owner, flagCode, static_cast<uint64_t>(number), value);
}

znTourneyPacketHandler::znTourneyPacketHandler() : znTourneyPacketHandler("tourney") {}
znTourneyPacketHandler::znTourneyPacketHandler(const std::string& componentName)
    : znPostingPacketHandler(componentName, TourneyCommands, PLUGIN_MSG_TOURNEY_EVENT_TEXT, PLUGIN_MSG_TOURNEY_EVENT) {}

znLFGPacketHandler::znLFGPacketHandler() : znLFGPacketHandler("lfgame") {}
znLFGPacketHandler::znLFGPacketHandler(const std::string& componentName)
    : znPostingPacketHandler(componentName, LFGCommands, PLUGIN_MSG_LFG_TEXT, PLUGIN_MSG_LFG) {}

znCommPacketHandler::znCommPacketHandler() : znCommPacketHandler("comm") {}
znCommPacketHandler::znCommPacketHandler(const std::string& componentName)
    : znPostingPacketHandler(componentName, CommCommands, PLUGIN_MSG_COMM_NOTICE_TEXT, PLUGIN_MSG_COMM_NOTICE) {}
