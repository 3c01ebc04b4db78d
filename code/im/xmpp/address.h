// Addresses the library can read. Its JID preparation reads past its buffer for a part (node,
// domain or resource) of exactly 1023 bytes, and cannot read a longer one, so no such address
// may reach gloox::JID: skxmpp::Client checks every stanza from the server, and the facade and
// the session manager every address the page hands in.
#pragma once

#include <cstddef>
#include <string>

namespace gloox {
class Tag;
}

namespace skxmpp {

constexpr size_t kLongestAddressPart = 1022;

// Whether some part of the address is longer than kLongestAddressPart, split as RFC 7622 splits
// it (the resource from the first '/') or as the library does (the node up to the first '@',
// even past a '/').
bool HasUnreadablePart(const std::string& address);

// Whether the stanza holds such an address anywhere: a "from", "to" or "jid" attribute, or a
// <jid> element's text.
bool HoldsUnreadableAddress(const gloox::Tag& tag);

}  // namespace skxmpp
