#include "im/xmpp/answergate.h"

#include <gloox/tag.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace skxmpp {

namespace {

// The text of an attribute value as the library writes it: quoted with ' and with the five
// predefined entities escaped.
std::string Unescape(const std::string& value) {
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        bool replaced = false;
        if (value[i] == '&') {
            for (const auto& e : kEntities) {
                if (value.compare(i, std::char_traits<char>::length(e.entity), e.entity) == 0) {
                    out += e.c;
                    i += std::char_traits<char>::length(e.entity) - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += value[i];
    }
    return out;
}

// type, id and to of a stanza's start tag when it is an iq.
struct RequestHead {
    std::string type, id, to;
};

bool ReadIqHead(const std::string& xml, RequestHead* head) {
    if (xml.compare(0, 3, "<iq") != 0 || xml.size() < 4) return false;
    size_t i = 3;
    if (xml[i] != ' ' && xml[i] != '>' && xml[i] != '/') return false;
    while (i < xml.size()) {
        while (i < xml.size() && xml[i] == ' ') ++i;
        if (i >= xml.size() || xml[i] == '>' || xml[i] == '/') return true;
        const size_t eq = xml.find('=', i);
        if (eq == std::string::npos || eq + 1 >= xml.size()) return false;
        const char quote = xml[eq + 1];
        const size_t close = xml.find(quote, eq + 2);
        if ((quote != '\'' && quote != '"') || close == std::string::npos) return false;
        const std::string name = xml.substr(i, eq - i);
        const std::string value = Unescape(xml.substr(eq + 2, close - eq - 2));
        if (name == "type")
            head->type = value;
        else if (name == "id")
            head->id = value;
        else if (name == "to")
            head->to = value;
        i = close + 1;
    }
    return true;
}

// Whether `from` is the address `to` names. A request without "to" is handled by the server for
// the account (RFC 6120 10.3), which answers with no "from", the account's bare JID, the
// client's full JID or (measured: ejabberd, for the session) the server's own domain.
bool AnswersFor(const std::string& to, const std::string& from, const gloox::JID& self) {
    const gloox::JID addressee(to);
    const bool toAccount = to.empty() || (addressee.resource().empty() && addressee.bare() == self.bare());
    if (!toAccount) return !from.empty() && gloox::JID(from) == addressee;
    if (from.empty()) return true;
    const gloox::JID sender(from);
    if (sender.full() == self.server()) return true;
    return sender.bare() == self.bare() && (sender.resource().empty() || sender.resource() == self.resource());
}

}  // namespace

std::string UnguessableId() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    // The kernel's generator does not fail once it is seeded; without it there is nothing
    // better to fall back on than what was read.
    char text[sizeof(bytes) * 2 + 1];
    for (size_t i = 0; i < sizeof(bytes); ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, sizeof(bytes) * 2);
}

void AnswerGate::sent(const std::string& xml) {
    RequestHead head;
    if (!ReadIqHead(xml, &head) || head.id.empty() || (head.type != "get" && head.type != "set")) return;
    if (addressees.insert_or_assign(head.id, head.to).second) order.push_back(head.id);
    while (addressees.size() > kMaxPending && !order.empty()) {
        addressees.erase(order.front());
        order.pop_front();
    }
    // Answered requests leave their ids behind in the order; drop those now and then.
    if (order.size() > 2 * kMaxPending) {
        order.erase(std::remove_if(order.begin(), order.end(),
                                   [this](const std::string& id) { return addressees.count(id) == 0; }),
                    order.end());
    }
}

bool AnswerGate::admits(const gloox::Tag& stanza, const gloox::JID& self) {
    if (stanza.name() != "iq") return true;
    const std::string& type = stanza.findAttribute("type");
    if (type != "result" && type != "error") return true;
    const auto request = addressees.find(stanza.findAttribute("id"));
    if (request == addressees.end()) return true;
    if (!AnswersFor(request->second, stanza.findAttribute("from"), self)) return false;
    addressees.erase(request);
    return true;
}

}  // namespace skxmpp
