// The privacy-list JSON reader over any text: refused or read, never a crash or a hang; and
// a list it reads, written again in the same form, reads back as the same items (values
// compared as written, since the writer turns malformed UTF-8 into U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "im/imeventtexts.h"
#include "im/privacylistjson.h"
#include "plugin/jsonnumbers.h"

namespace {

std::string Written(const gloox::PrivacyListHandler::PrivacyList& items) {
    Json::Value root(Json::objectValue);
    Json::Value& list = root["items"] = Json::Value(Json::arrayValue);
    for (const gloox::PrivacyItem& item : items) {
        Json::Value entry(Json::objectValue);
        if (const char* word = IMPrivacyItemType(item.type())) entry["type"] = word;
        entry["action"] = item.action() == gloox::PrivacyItem::ActionDeny ? "deny" : "allow";
        entry["packet"] = item.packetType();
        entry["value"] = item.value();
        list.append(entry);
    }
    return JsonWriteCompact(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    gloox::PrivacyListHandler::PrivacyList items;
    if (!ReadPrivacyListJson(text, items)) {
        if (!items.empty()) abort();
        return 0;
    }
    const std::string written = Written(items);
    gloox::PrivacyListHandler::PrivacyList again;
    if (!ReadPrivacyListJson(written, again) || again.size() != items.size() || Written(again) != written) abort();
    for (auto a = items.begin(), b = again.begin(); a != items.end(); ++a, ++b)
        if (a->type() != b->type() || a->action() != b->action() || a->packetType() != b->packetType()) abort();
    return 0;
}
