// skxmpp::AnswerGate: which iq "result" or "error" counts as the answer to a request. The library
// matches answers to requests by id alone, from whoever sends them, and its ids can be guessed;
// the gate remembers where each request went (every iq get or set the client writes, the
// library's own among them) and admits an answer only from there. skxmpp::Client feeds it what
// it writes and asks it about every iq before the library sees one.
#pragma once

#include <gloox/jid.h>

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace gloox {
class Tag;
}

namespace skxmpp {

// An id no peer can guess: 128 bits from the kernel's generator, in hex.
std::string UnguessableId();

class AnswerGate {
public:
    // Far more requests than a session has unanswered at once (pings while the server is silent,
    // data packets nobody answers); past it the oldest are forgotten.
    static constexpr size_t kMaxPending = 4096;

    // One stanza the client wrote, as the library serialised it; an iq get or set is remembered
    // with its addressee ("to", empty when it has none).
    void sent(const std::string& xml);
    // Whether the library may see this stanza: anything but an iq result or error passes; an
    // answer passes when its request went to its sender, or when no request of this client had
    // its id (the library tracks none then). `self` is the client's own JID, resource included
    // once bound. An admitted answer ends its request.
    bool admits(const gloox::Tag& stanza, const gloox::JID& self);

    size_t pending() const { return addressees.size(); }

private:
    std::unordered_map<std::string, std::string> addressees;  // by request id
    std::deque<std::string> order;                            // ids, oldest first
};

}  // namespace skxmpp
