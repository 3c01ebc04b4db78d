// Which addresses the library may read: none with a part of more than 1022 bytes, split as RFC
// 7622 splits it or as the library does; a long address of short parts is fine.
#include <gloox/jid.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "im/xmpp/address.h"
#include "morrowgate_xml.h"

namespace {

const std::string kLong(skxmpp::kLongestAddressPart + 1, 'x');
const std::string kLongest(skxmpp::kLongestAddressPart, 'x');

TEST(Addresses, APartTheLibraryCannotReadIsFoundWhereverItSits) {
    const struct {
        std::string address;
        bool unreadable;
    } rows[] = {
        {"", false},
        {"anna@im.test/skarvel", false},
        {kLongest + "@" + kLongest + "/" + kLongest, false},  // 3,068 bytes, each part readable
        {kLong + "@im.test", true},
        {"anna@" + kLong, true},
        {"anna@im.test/" + kLong, true},
        {kLong, true},  // a domain alone
        {kLong + "/r", true},
        {"im.test/" + kLong, true},
        // '@' and '/' in the resource: the resource is long however it is split.
        {"anna@im.test/a@" + kLong, true},
        {"anna@im.test/a/" + kLong, true},
        // A '/' before the '@': the resource per RFC 7622, yet the library reads up to the '@'
        // as a node.
        {"im.test/" + std::string(1015, 'r') + "@x", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(skxmpp::HasUnreadablePart(row.address), row.unreadable) << row.address.size() << " bytes";
}

TEST(Addresses, AStanzaHoldsOneInItsAddressesOrAJidText) {
    const struct {
        std::string xml;
        bool unreadable;
    } rows[] = {
        {"<message from='anna@im.test/desk' to='bob@im.test'><body>" + kLong + "</body></message>", false},
        {"<message from='anna@im.test/" + kLong + "'/>", true},
        {"<message to='" + kLong + "@im.test'/>", true},
        {"<iq><query><item jid='" + kLong + "@im.test'/></query></iq>", true},
        {"<iq><bind><jid>anna@im.test/" + kLong + "</jid></bind></iq>", true},
        {"<iq><query><item name='" + kLong + "' jid='anna@im.test'/></query></iq>", false},
    };
    for (const auto& row : rows) {
        std::unique_ptr<gloox::Tag> tag = XmlElement::Parse(row.xml);
        ASSERT_TRUE(tag);
        EXPECT_EQ(skxmpp::HoldsUnreadableAddress(*tag), row.unreadable) << row.xml.substr(0, 60);
    }
}

}  // namespace
