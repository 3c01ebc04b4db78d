/*
 * Measures an address's parts by offsets and searches a stanza's tree depth first, stopping at the
 * first overlong part.
 */
#include "im/xmpp/address.h"

#include <gloox/tag.h>

#include <algorithm>

namespace skxmpp {

namespace {

// The difference is unsigned, so begin must not exceed end.
bool Overlong(size_t begin, size_t end) { return end - begin > kLongestAddressPart; }

}  // namespace

bool HasUnreadablePart(const std::string& address) {
    if (address.size() <= kLongestAddressPart) return false;
    const size_t n = address.size();
    // A missing separator becomes n, so it sorts after any that is present.
    const size_t slash = std::min(address.find('/'), n);
    const size_t at = std::min(address.find('@'), n);
    if (slash < n && Overlong(slash + 1, n)) return true;
    if (at < slash) return Overlong(0, at) || Overlong(at + 1, slash);
    if (Overlong(0, slash)) return true;
    if (at == n) return false;
    // An '@' in the resource: the library still reads the text before it as a node.
    const size_t nextSlash = std::min(address.find('/', at + 1), n);
    // For "a/b@c/d", slash is 1, at 3 and nextSlash 5: node "a/b", domain "c", resource "d".
    return Overlong(0, at) || Overlong(at + 1, nextSlash) || (nextSlash < n && Overlong(nextSlash + 1, n));
}

bool HoldsUnreadableAddress(const gloox::Tag& tag) {
    for (const char* name : {"from", "to", "jid"})
        if (HasUnreadablePart(tag.findAttribute(name))) return true;
    // Only an element named jid has its text measured, so a long message body does not count.
    if (tag.name() == "jid" && HasUnreadablePart(tag.cdata())) return true;
    for (const gloox::Tag* child : tag.children())
        if (HoldsUnreadableAddress(*child)) return true;
    return false;
}

}  // namespace skxmpp
