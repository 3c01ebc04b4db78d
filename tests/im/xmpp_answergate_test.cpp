// Which iq answers the client lets the library match to its requests: only those from where the
// request went. The requests are written as the library writes them.
#include <gloox/jid.h>
#include <gloox/tag.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "im/xmpp/answergate.h"
#include "morrowgate_xml.h"

namespace {

const gloox::JID kSelf("anna@im.test/skarvel");

bool Admits(skxmpp::AnswerGate& gate, const std::string& xml) {
    std::unique_ptr<gloox::Tag> tag = XmlElement::Parse(xml);
    EXPECT_TRUE(tag) << xml;
    return tag && gate.admits(*tag, kSelf);
}

std::string Answer(const std::string& id, const std::string& from, const char* type = "result") {
    gloox::Tag iq("iq");
    iq.addAttribute("type", type);
    iq.addAttribute("id", id);
    if (!from.empty()) iq.addAttribute("from", from);
    new gloox::Tag(&iq, "query", "xmlns", "jabber:iq:roster");
    return iq.xml();
}

TEST(AnswerGate, AnAnswerCountsOnlyFromWhereItsRequestWent) {
    const struct {
        const char* request;  // as written
        const char* from;     // of the answer
        bool admitted;
    } rows[] = {
        // Without "to": the account, through its server.
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "", true},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "anna@im.test", true},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "Anna@IM.test", true},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "anna@im.test/skarvel", true},
        {"<iq type='set' id='r'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>", "im.test", true},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "mallory@im.test/skarvel", false},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "anna@im.test/other", false},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "im.test/skarvel", false},
        {"<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>", "anna@evil.test", false},
        // To the account's bare JID: the same.
        {"<iq type='get' id='r' to='anna@im.test'/>", "anna@im.test", true},
        {"<iq type='get' id='r' to='anna@im.test'/>", "mallory@im.test", false},
        // To the server, the component, a contact: that address alone.
        {"<iq to='im.test' id='r' type='get'><ping xmlns='urn:xmpp:ping'/></iq>", "im.test", true},
        {"<iq to='im.test' id='r' type='get'><ping xmlns='urn:xmpp:ping'/></iq>", "", false},
        {"<iq to='im.test' id='r' type='get'><ping xmlns='urn:xmpp:ping'/></iq>", "anna@im.test", false},
        {"<iq type='set' to='mg.im.test' id='r'><mgxml xmlns='mgxml'/></iq>", "mg.im.test", true},
        {"<iq type='set' to='mg.im.test' id='r'><mgxml xmlns='mgxml'/></iq>", "mallory@im.test/mg.im.test", false},
        {"<iq type='get' id='r' to='bob@im.test/desk'/>", "bob@im.test/desk", true},
        {"<iq type='get' id='r' to='bob@im.test/desk'/>", "bob@im.test", false},
        // Values as the library escapes them.
        {"<iq type='get' id='a&apos;b&amp;c' to='im.test'/>", "im.test", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.request) + " answered from '" + row.from + "'");
        skxmpp::AnswerGate gate;
        gate.sent(row.request);
        std::unique_ptr<gloox::Tag> request = XmlElement::Parse(row.request);
        ASSERT_TRUE(request);
        const std::string id = request->findAttribute("id");
        for (const char* type : {"result", "error"}) {
            skxmpp::AnswerGate each = gate;
            EXPECT_EQ(row.admitted, Admits(each, Answer(id, row.from, type))) << type;
        }
    }
}

TEST(AnswerGate, AForgedAnswerLeavesTheRequestWaitingForTheRealOneWhichEndsIt) {
    skxmpp::AnswerGate gate;
    gate.sent("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    EXPECT_FALSE(Admits(gate, Answer("r1", "mallory@im.test/skarvel")));
    EXPECT_FALSE(Admits(gate, Answer("r1", "mallory@im.test/skarvel", "error")));
    EXPECT_EQ(1u, gate.pending());
    EXPECT_TRUE(Admits(gate, Answer("r1", "")));
    EXPECT_EQ(0u, gate.pending());
}

TEST(AnswerGate, OnlyAnswersAreChecked) {
    skxmpp::AnswerGate gate;
    gate.sent("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    const char* const passing[] = {
        // Requests and pushes with the same id, and stanzas that are no iq.
        "<iq type='set' id='r1' from='mallory@im.test/x'><query xmlns='jabber:iq:roster'/></iq>",
        "<iq type='get' id='r1' from='mallory@im.test/x'><ping xmlns='urn:xmpp:ping'/></iq>",
        "<message type='error' id='r1' from='mallory@im.test/x'/>",
        "<presence id='r1' from='mallory@im.test/x'/>",
        // An id no request of ours had: the library tracks nothing under it (a component's
        // unasked data packet, say).
        "<iq type='result' id='c-result' from='mg.im.test'><mgxml xmlns='mgxml'/></iq>",
    };
    for (const char* xml : passing) EXPECT_TRUE(Admits(gate, xml)) << xml;
    EXPECT_EQ(1u, gate.pending());
}

TEST(AnswerGate, WhatIsNoRequestIsNotRemembered) {
    skxmpp::AnswerGate gate;
    const char* const written[] = {
        "<iq type='result' id='a' to='bob@im.test/desk'/>",  // our answer to a peer
        "<iq type='error' id='b' to='bob@im.test/desk'/>",
        "<iq type='get' to='im.test'/>",  // no id: nothing can answer it by id
        "<message type='chat' id='c' to='bob@im.test'><body>hi</body></message>",
        "<iqx type='get' id='d'/>",
        "<stream:stream to='im.test' xmlns='jabber:client' version='1.0'>",
        "<iq type='get' id='e",  // cut short
    };
    for (const char* xml : written) gate.sent(xml);
    EXPECT_EQ(0u, gate.pending());
}

TEST(AnswerGate, UnansweredRequestsAreBoundedOldestFirst) {
    skxmpp::AnswerGate gate;
    const size_t total = skxmpp::AnswerGate::kMaxPending + 10;
    for (size_t i = 0; i < total; ++i) gate.sent("<iq type='get' id='p" + std::to_string(i) + "' to='im.test'/>");
    EXPECT_EQ(skxmpp::AnswerGate::kMaxPending, gate.pending());
    // The newest are still checked.
    EXPECT_FALSE(Admits(gate, Answer("p" + std::to_string(total - 1), "mallory@im.test/x")));
    EXPECT_TRUE(Admits(gate, Answer("p" + std::to_string(total - 1), "im.test")));
    // Answered ids leave no trace behind: many rounds keep the bookkeeping small.
    for (size_t i = 0; i < 4 * total; ++i) {
        const std::string id = "q" + std::to_string(i);
        gate.sent("<iq type='get' id='" + id + "'/>");
        ASSERT_TRUE(Admits(gate, Answer(id, "")));
    }
    EXPECT_EQ(skxmpp::AnswerGate::kMaxPending - 1, gate.pending());
}

TEST(AnswerGate, IdsNoPeerCanGuess) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = skxmpp::UnguessableId();
        EXPECT_EQ(32u, id.size());
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
        ids.insert(id);
    }
    EXPECT_EQ(1000u, ids.size());
}

}  // namespace
