#include "im/rosterjson.h"

#include "plugin/jsonnumbers.h"

#include <gloox/rosteritem.h>

std::string RosterJson(const gloox::Roster& roster) {
    // Stays null for an empty roster: the page has always been given "null" then.
    Json::Value root;
    for (const auto& [jid, item] : roster) {
        if (item == nullptr) continue;
        Json::Value contact(Json::objectValue);
        contact["SUBSCRIPTION"] = static_cast<int>(item->subscription());
        contact["ONLINE"] = item->online();
        contact["NAME"] = item->name();
        root[jid] = contact;
    }
    return JsonWriteCompact(root);
}
