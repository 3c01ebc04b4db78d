// The guard on the server's plain stream: what passes, what is refused and why, each verdict the
// same however the stream is cut into pieces. Where a case is about nesting, gloox's own parser
// reads the same text beside the guard, so that the depth the guard measures is the one the
// library builds.
#include "glooxdepth.h"
#include "im/xmpp/streamguard.h"

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "glooxdepth.h"

namespace {

using skxmpp::StreamGuard;
using Verdict = StreamGuard::Verdict;

const std::string kDeclaration = "<?xml version='1.0'?>";
const std::string kHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='4f2a'"
    " from='localhost' version='1.0' xml:lang='en'>";

const char* Name(Verdict v) {
    switch (v) {
        case StreamGuard::Pass:
            return "Pass";
        case StreamGuard::TooDeep:
            return "TooDeep";
        case StreamGuard::TooLarge:
            return "TooLarge";
        case StreamGuard::Malformed:
            return "Malformed";
        case StreamGuard::TooManyNodes:
            return "TooManyNodes";
        case StreamGuard::Mishandled:
            return "Mishandled";
    }
    return "?";
}

struct Bounds {
    size_t depth = skxmpp::kMaxStanzaDepth;
    size_t bytes = SKARVEL_XMPP_MAX_STANZA_BYTES;
};

// The verdict on the whole stream in one piece, after checking that one byte at a time and
// random cuts give the same.
Verdict Scan(const std::string& stream, Bounds bounds = {}) {
    StreamGuard whole(bounds.depth, bounds.bytes);
    const Verdict verdict = whole.feed(stream);

    StreamGuard bytewise(bounds.depth, bounds.bytes);
    Verdict last = StreamGuard::Pass;
    for (char c : stream) last = bytewise.feed(&c, 1);
    EXPECT_STREQ(Name(last), Name(verdict)) << "fed one byte at a time";

    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        StreamGuard split(bounds.depth, bounds.bytes);
        last = split.feed(nullptr, 0);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 64);
            last = split.feed(stream.data() + at, n);
            at += n;
        }
        EXPECT_STREQ(Name(last), Name(verdict)) << "cut at random, seed " << seed;
    }
    return verdict;
}

std::string Nested(size_t depth, const std::string& inner = "") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// The depth of the deepest stanza gloox's parser delivers from the stream; 0 on a parse error.
size_t GlooxDepth(const std::string& stream) {
    DeepestStanza deepest;
    gloox::Parser parser(&deepest);
    std::string text = stream;
    return parser.feed(text) == -1 ? deepest.depth : 0;
}

TEST(StreamGuard, PassesALoginAndItsSession) {
    const std::string login =
        kDeclaration + kHeader +
        "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
        "</stream:features><proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" +
        // after STARTTLS and after SASL the server opens a new stream without closing the old
        kDeclaration + kHeader +
        "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
        "<mechanism>SCRAM-SHA-1</mechanism></mechanisms><compression xmlns='http://jabber.org/features/compress'>"
        "<method>zlib</method></compression></stream:features>\n"
        "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" +
        kDeclaration + kHeader +
        "<stream:features><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>"
        "<session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"><optional/></session></stream:features>"
        "<iq type='result' id='bind1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        "<jid>player@localhost/skarvel</jid></bind></iq>"
        "<iq type='result' id='roster1'><query xmlns='jabber:iq:roster' ver='1'>"
        "<item jid='friend@localhost' name='Fr&amp;nd &#x263A;' subscription='both'><group>Clan</group></item>"
        "<item jid='other@localhost' subscription='none' ask='subscribe'/></query></iq>"
        "<iq type='result' id='priv1'><query xmlns='jabber:iq:privacy'><active name='game'/>"
        "<list name='game'><item type='jid' value='pest@localhost' action='deny' order='1'><message/></item>"
        "</list></query></iq> "
        "<presence from='friend@localhost/game' to='player@localhost/skarvel'><show>away</show>"
        "<status>in a match &gt; 2 min</status><priority>5</priority></presence>\n"
        "<message type='chat' from='friend@localhost/game'><body>look: &lt;b&gt; or <![CDATA[<b>bold</b>]]> x>y</body>"
        "</message>"
        "<iq type='set' id='data1' from='friend@localhost/game'><query xmlns='mgxml'>"
        "{&quot;cmd&quot;:&quot;invite&quot;,&quot;args&quot;:[1,2,{&quot;map&quot;:&quot;a/b&gt;c&quot;}]}"
        "</query></iq>"
        "<iq type='get' id='ping1'><ping xmlns=\"urn:xmpp:ping\"/></iq>\t\r\n "
        "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
    EXPECT_STREQ(Name(Scan(login)), "Pass");
    EXPECT_GT(GlooxDepth(login), 0U) << "gloox reads the same login";
}

TEST(StreamGuard, ALongSessionOfStanzasAndKeepalivesStaysPass) {
    // The byte bound is per stanza and per run between stanzas, not per session.
    const std::string stanza =
        "<message type='chat' from='friend@localhost/game'><body>ready for the next round?</body></message>";
    std::string session = kDeclaration + kHeader;
    for (int i = 0; i < 20000; ++i) session += stanza + (i % 3 == 0 ? " " : "\n");
    const Bounds bounds{8, 4 * stanza.size()};
    ASSERT_GT(session.size(), 1000 * bounds.bytes);
    EXPECT_STREQ(Name(Scan(session, bounds)), "Pass");
}

struct DepthCase {
    const char* what;
    std::string stanza;
    size_t depth;  // of the deepest element, the stanza itself being 1
};

TEST(StreamGuard, MeasuresTheDepthGlooxBuilds) {
    const std::vector<DepthCase> cases = {
        {"an empty stanza", "<presence/>", 1},
        {"a child", "<iq><query/></iq>", 2},
        {"an empty element is one level deeper, and opens nothing", "<a><b/><b/><b/></a>", 2},
        {"siblings do not add up", "<a><b><c/></b><b><c/></b></a>", 3},
        {"'>' in a quoted value", "<a x='>'><b/></a>", 2},
        {"'/>' in a quoted value ends no tag", "<a x='/>'><b/></a>", 2},
        {"a single quote inside a double-quoted value", "<a y=\"'/>\" z=\"'\"><b><c/></b></a>", 3},
        {"white space around '=' and before the end", "<a x = '1'\n y=\"2\" ><b /></a>", 2},
        {"CDATA is text", "<a><![CDATA[<b><c><d>]]></a>", 1},
        {"CDATA ends at the first ]]>", "<a><![CDATA[ ]]]]><b/></a>", 2},
        {"references are text", "<a>x &gt; y &#60;b&#x3E; &lt;c&gt;<b/></a>", 2},
        {"a prefixed name", "<a><x:b xmlns:x='urn:x'><x:c/></x:b></a>", 3},
        {"nested deeply", Nested(40), 40},
        {"the stream's default bound", Nested(skxmpp::kMaxStanzaDepth), skxmpp::kMaxStanzaDepth},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = kHeader + c.stanza + "<presence/>";
        EXPECT_EQ(GlooxDepth(stream), c.depth);
        EXPECT_STREQ(Name(Scan(stream, {c.depth})), "Pass");
        EXPECT_STREQ(Name(Scan(stream, {c.depth - 1})), "TooDeep");
    }
}

TEST(StreamGuard, CountsNeitherTheStreamRootNorItsRestarts) {
    const std::string restarted = kHeader + Nested(3) + kDeclaration + kHeader + Nested(3) + "\n" + kHeader + Nested(3);
    EXPECT_STREQ(Name(Scan(restarted, {3})), "Pass");
    EXPECT_STREQ(Name(Scan(restarted, {2})), "TooDeep");
    // The streams namespace declared last decides, as gloox's parser takes a new root.
    const std::string redeclared =
        "<stream:stream xmlns:stream='urn:other' xmlns:stream='http://etherx.jabber.org/streams'>" + Nested(3);
    EXPECT_STREQ(Name(Scan(redeclared, {3})), "Pass");
}

TEST(StreamGuard, RefusesTheDefaultBoundPlusOne) {
    EXPECT_STREQ(Name(Scan(kHeader + Nested(skxmpp::kMaxStanzaDepth + 1))), "TooDeep");
    EXPECT_STREQ(Name(Scan(kHeader + Nested(skxmpp::kMaxStanzaDepth, "<b/>"))), "TooDeep");
    // Unclosed: refused on the opening tag that goes too deep, long before any end.
    std::string opened = kHeader;
    for (size_t i = 0; i <= skxmpp::kMaxStanzaDepth; ++i) opened += "<a>";
    EXPECT_STREQ(Name(Scan(opened)), "TooDeep");
}

// Small in bytes, costly in the parser's memory: the elements and attributes of one stanza are
// bounded too, and the count starts again with every stanza.
TEST(StreamGuard, RefusesAStanzaOfTooManyElementsOrAttributes) {
    const size_t n = skxmpp::kMaxStanzaNodes;
    const auto children = [](size_t count) {
        std::string out = "<iq type='result'>";  // the iq's attribute is one of the count
        for (size_t i = 1; i < count; ++i) out += "<b/>";
        return out + "</iq>";
    };
    const auto attributes = [](size_t count) {
        std::string out = "<presence";
        for (size_t i = 1; i < count; ++i) out += " a" + std::to_string(i) + "=''";
        return out + "/>";
    };
    const struct {
        const char* what;
        std::string stream;
        const char* verdict;
    } rows[] = {
        {"elements at the bound", kHeader + children(n - 1), "Pass"},
        {"elements over it", kHeader + children(n), "TooLarge"},
        {"attributes at the bound", kHeader + attributes(n), "Pass"},
        {"attributes over it", kHeader + attributes(n + 1), "TooLarge"},
        {"two stanzas at the bound each", kHeader + children(n - 1) + children(n - 1), "Pass"},
    };
    for (const auto& row : rows) EXPECT_STREQ(Name(Scan(row.stream, {8, 64 << 20})), row.verdict) << row.what;
}

struct SizeCase {
    const char* what;
    std::string head;   // the stream before the measured piece
    std::string open;   // the measured piece's start
    std::string close;  // its end; the filler between them makes it exactly the bound
    char filler;
};

TEST(StreamGuard, RefusesAStanzaOrARunOneByteOverTheBound) {
    const size_t bound = 512;
    const std::vector<SizeCase> cases = {
        {"a stanza", kHeader, "<message><body>", "</body></message>", 'x'},
        {"a stanza of CDATA", kHeader, "<message><body><![CDATA[", "]]></body></message>", '<'},
        {"an empty stanza of attributes", kHeader, "<presence status='", "'/>", 'x'},
        {"a stream header", "", "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='", "'>", 'x'},
        {"white space between stanzas", kHeader + "<message><body>hi</body></message>", "", "", ' '},
        {"text between stanzas", kHeader + "<presence/>", "", "&amp;", 'x'},
        {"an XML declaration", kHeader, "<?xml version='1.0' note='", "'?>", 'x'},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string atBound = c.open + std::string(bound - c.open.size() - c.close.size(), c.filler) + c.close;
        ASSERT_EQ(atBound.size(), bound);
        const std::string overBound = c.open + std::string(1, c.filler) + atBound.substr(c.open.size());
        EXPECT_STREQ(Name(Scan(c.head + atBound + "<presence/>", {8, bound})), "Pass");
        EXPECT_STREQ(Name(Scan(c.head + overBound + "<presence/>", {8, bound})), "TooLarge");
    }
}

struct EndlessCase {
    const char* what;
    std::string start;
    size_t counted;  // bytes of the start that already count towards the bound
    char filler;
};

TEST(StreamGuard, RefusesAnEndlessPieceBeforeItsEnd) {
    const size_t bound = 4096;
    const std::string header = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='";
    const std::vector<EndlessCase> cases = {
        {"an element that never closes", kHeader + "<message><body>", 15, 'x'},
        {"a tag that never ends", kHeader + "<message to='", 13, 'x'},
        {"a stream header of endless attributes", header, header.size(), 'x'},
        {"white space between stanzas", kHeader + "<presence/>", 0, ' '},
    };
    for (const EndlessCase& c : cases) {
        SCOPED_TRACE(c.what);
        StreamGuard guard(8, bound);
        ASSERT_STREQ(Name(guard.feed(c.start)), "Pass");
        size_t fed = 0;
        Verdict verdict = StreamGuard::Pass;
        while (verdict == StreamGuard::Pass && fed < 10 * bound) {
            verdict = guard.feed(&c.filler, 1);
            ++fed;
        }
        EXPECT_STREQ(Name(verdict), "TooLarge");
        EXPECT_EQ(fed, bound + 1 - c.counted);
    }
}

struct MalformedCase {
    std::string text;
    const char* gloox;  // what gloox 1.0.24's parser does with it
};

TEST(StreamGuard, RefusesMarkupGlooxMishandles) {
    const std::vector<MalformedCase> cases = {
        {"<a><!-- <b> --></a>", "refuses a comment, cut into pieces only later"},
        {"<!DOCTYPE stream>", "refuses it"},
        {"<a><?pi <b>?></a>", "refuses a processing instruction inside a stanza"},
        {"<?pi x?><a/>", "refuses it between stanzas"},
        {"<?a><?a><?a>", "opens an element for each"},
        {"<?a x='1'?><b/></a>", "opens an element"},
        {"<a><![cdata[<b>]]></a>", "refuses a lower-case marker"},
        {"<![CDATA[ ]]>", "keeps it between stanzas with the text around it until the next tag"},
        {"<a>fish & chips</a>", "buffers from '&' until a ';' that may never come"},
        {"<a>&amp</a><b/>", "buffers the rest"},
        {"<a>&" + std::string(40, 'x') + ";</a>", "scans the whole stream again on every read"},
        {"<a x='<b>'/>", "refuses '<' in a value"},
        {"<a x='\">' y='1'/><a x='\">' y='1'/>", "ends a value at any '\"', so each of these opens an element"},
        {"<a x=1/>", "refuses a bare value"},
        {"<a x/>", "refuses a name without a value"},
        {"<a x='1'y='2'/>", "refuses attributes without space between"},
        {"< a/>", "reads it as <a/>, which no server writes"},
        {"<a></a ></a>", "refuses space after an end tag's name"},
        {"<a/ >", "reads it as <a/>, which no server writes"},
        {"<stream:stream>" + Nested(3), "nests everything after a header without its namespace"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns:stream='urn:other'>",
         "takes the last declaration, so this is no header"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/stream&#x73;'>", "decodes it; we do not"},
        {"<a><b></stream:stream></b></a>", "closes nothing"},
        {"<a><stream:stream xmlns:stream='http://etherx.jabber.org/streams'><b/></a>", "keeps it open for good"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams'/><a/>", "keeps it open for good"},
        {"<a><stream/></a>", "closes everything open, by a prefix left from an earlier tag"},
        {"<a><b></stream></b></a>", "closes nothing, by a prefix left from an earlier tag"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns:x:stream='y'>",
         "redeclares the prefix stream, so this opens an element that never closes"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' x:xmlns:stream='y'>", "likewise"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns::stream='y'>", "likewise"},
        {"<a:b:c/>", "splits a name of two ':' its own way"},
        {"<:a/>", "reads a name that starts with ':' its own way"},
        {"<a: x='1'/>", "reads a name that ends with ':' its own way"},
        {"<a :x='1'/>", "reads an attribute that starts with ':' its own way"},
        {"<a x:='1'/>", "reads an attribute that ends with ':' its own way"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.text + " (gloox " + c.gloox + ")");
        EXPECT_STREQ(Name(Scan(kHeader + "<presence/>" + c.text)), "Malformed");
    }
}

TEST(StreamGuard, AVerdictStays) {
    const struct {
        std::string text;
        Verdict verdict;
    } refused[] = {
        {Nested(9), StreamGuard::TooDeep},
        {"<a>" + std::string(2000, 'x'), StreamGuard::TooLarge},
        {"<!-- -->", StreamGuard::Malformed},
    };
    for (const auto& r : refused) {
        StreamGuard guard(8, 1024);
        ASSERT_STREQ(Name(guard.feed(kHeader + r.text)), Name(r.verdict));
        EXPECT_STREQ(Name(guard.feed(kHeader + "<presence/>")), Name(r.verdict));
        EXPECT_STREQ(Name(guard.feed("")), Name(r.verdict));
    }
}

TEST(StreamGuard, ResetForgetsEverything) {
    const std::vector<std::string> before = {
        kHeader + Nested(9),                      // refused
        kHeader + "<a><a><a>",                    // three open elements
        kHeader + "<a x='",                       // inside a value
        kHeader + "<a><![CDATA[<b>",              // inside CDATA
        kHeader + "<a>" + std::string(900, 'x'),  // most of the byte bound used
    };
    for (const std::string& text : before) {
        SCOPED_TRACE(text.substr(kHeader.size(), 40));
        StreamGuard guard(3, 1024);
        guard.feed(text);
        guard.reset();
        EXPECT_STREQ(Name(guard.feed(kHeader + Nested(3, std::string(900, 'y')))), "Pass");
    }
}

}  // namespace
