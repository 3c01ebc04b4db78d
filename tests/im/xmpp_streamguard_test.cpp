// The guard on the server's plain stream, judged by what gloox's own parser gets behind it (as
// the client feeds it: the spans, a fresh parser at each dropped stanza): what passes untouched,
// which stanzas are left out while the stream goes on, what ends the stream; each the same
// however the stream is cut into pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "guardedparse.h"

namespace {

using skxmpp::StreamGuard;
using Verdict = StreamGuard::Verdict;

// The guard takes a declaration between stanzas too, not just at the very start: the login below
// repeats it in front of each restarted stream.
const std::string kDeclaration = "<?xml version='1.0'?>";
// Opens the stream root and leaves it open, so whatever a test appends becomes a child of the
// stream. The xmlns:stream declaration is what makes it a header: a bare stream:stream without
// that namespace ends the stream as Malformed.
const std::string kHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='4f2a'"
    " from='localhost' version='1.0' xml:lang='en'>";
const std::string kBefore = "<message from='friend@localhost/game'><body>before</body></message>";
// Compared literally with what the parser delivers, so it has to be written exactly as gloox's
// Tag::xml() prints it, down to the single quotes. Its body differs from the one before, so a
// failure shows which of the two went missing.
const std::string kAfter = "<message from='friend@localhost/game'><body>next</body></message>";

// The defaults are the bounds the client's stream has to live with. A test that writes {3} changes
// the depth alone and keeps the default byte bound; {8, 512} sets both.
struct Bounds {
    size_t depth = skxmpp::kMaxStanzaDepth;
    size_t bytes = SKARVEL_XMPP_MAX_STANZA_BYTES;
};

// The cut is called without arguments and gives the size of the next piece. It may name more than
// is left of the stream: the two-piece cut below answers with the whole size for its second piece.
template <typename Cut>
Guarded Run(const std::string& stream, Bounds bounds, Cut cut) {
    return RunGuarded(stream, bounds.depth, bounds.bytes, cut);
}

// Compares verdict, forwarded text and delivered stanzas, because a guard could forward the right
// bytes yet start a fresh parser at the wrong place. Verdicts are compared by name so that a
// failure is readable, and the texts are clipped to 2000 characters, since some streams here run
// to megabytes.
void ExpectSame(const Guarded& cut, const Guarded& whole, const std::string& how) {
    EXPECT_STREQ(VerdictName(cut.verdict), VerdictName(whole.verdict)) << how;
    EXPECT_TRUE(SameForwarding(cut, whole)) << how << ": forwarded\n"
                                            << cut.text.substr(0, 2000) << "\nnot\n"
                                            << whole.text.substr(0, 2000);
    EXPECT_TRUE(cut.delivered == whole.delivered) << how << ": other stanzas delivered";
}

// The stream in one piece, after checking that one byte at a time and random cuts forward the
// same text and give the parser the same stanzas.
Guarded Scan(const std::string& stream, Bounds bounds = {}) {
    // The uncut run is the reference for the others. Returning it alone is enough, as the cut runs
    // have been compared with it by then.
    const Guarded whole = Run(stream, bounds, [&] { return stream.size(); });
    ExpectSame(Run(stream, bounds, [] { return size_t{1}; }), whole, "fed one byte at a time");
    // Fixed seeds, so that a failing cut comes back on the next run. The remainder is 0 to 63, so
    // pieces are 1 to 64 bytes long and never empty. The generator is captured by reference; a
    // copy inside the lambda would not advance from one call to the next.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        ExpectSame(Run(stream, bounds, [&] { return size_t{1} + random() % 64; }), whole,
                   "cut at random, seed " + std::to_string(seed));
    }
    // Checked on each scan, whatever the test is about: no stanza deeper than the bound may reach
    // the parser, even when the verdict is Pass.
    EXPECT_LE(whole.deepest, bounds.depth);
    return whole;
}

// Every cut of the stream into two pieces.
void ExpectSameInTwoPieces(const std::string& stream, const Guarded& whole, Bounds bounds = {}) {
    // Starts at 1 and stops one short of the size, so neither piece is empty. A stream of n bytes
    // is run n - 1 times in full, which makes the cost quadratic: use it for short streams.
    for (size_t k = 1; k < stream.size(); ++k) {
        // The cut answers k once and the whole size afterwards. The flag is declared inside the
        // loop so that each k starts again with its first piece.
        bool first = true;
        const Guarded cut = Run(stream, bounds, [&] {
            const size_t n = first ? k : stream.size();
            first = false;
            return n;
        });
        ExpectSame(cut, whole, "cut at " + std::to_string(k));
        // One differing cut is enough to go by, and the rest would flood the log. HasFailure looks
        // at the whole test, so after an earlier failure in the same test this stops after the
        // first cut.
        if (::testing::Test::HasFailure()) return;
    }
}

// Keeps each tag as its serialised text, not as a pointer, so the result can be compared after the
// parser is gone. A null tag is passed over and leaves no entry.
struct Direct : gloox::TagHandler {
    std::vector<std::string> delivered;
    bool error = false;
    void handleTag(gloox::Tag* tag) override {
        if (tag) delivered.push_back(tag->xml());
    }
};

// What gloox's parser alone makes of a stream.
Direct Parsed(const std::string& stream) {
    Direct direct;
    gloox::Parser parser(&direct);
    std::string text = stream;
    // feed returns -1 when it parsed everything and otherwise the position of the error. It takes
    // its input by non-const reference, hence the copy above.
    direct.error = parser.feed(text) != -1;
    return direct;
}

// Nested(2, "x") gives two opening tags, the x and two end tags. Each level costs 3 bytes to open
// and 4 to close, and the size tests below count on that. Elements in the inner text go deeper
// still, so a single empty element there makes the depth one more than the argument.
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

// The stanza is left out for each reason in turn and the stanzas around it reach the parser as
// if it had never been sent.
void ExpectDropped(const std::string& stanza, const std::vector<Verdict>& why, Bounds bounds = {}) {
    const std::string stream = kHeader + kBefore + stanza + kAfter;
    const Guarded g = Scan(stream, bounds);
    // The header arrives as a tag of its own, so the expected list is header, stanza before, one
    // mark for each dropped stanza, stanza after. The first two come from gloox itself instead of
    // being spelled out here.
    std::vector<std::string> expected = Parsed(kHeader + kBefore).delivered;
    for (Verdict v : why) expected.push_back(DropMark(v));
    expected.push_back(kAfter);
    EXPECT_STREQ(VerdictName(g.verdict), "Pass");
    EXPECT_EQ(g.delivered, expected);
    // The opening tags of a dropped stanza may already have been forwarded, so only a fresh parser
    // at the drop lets the stanza behind it parse without an error.
    EXPECT_FALSE(g.parseError);
    // Trying every cut is quadratic, so longer streams rely on the single-byte and random cuts
    // that Scan has made.
    if (stream.size() < 4096) ExpectSameInTwoPieces(stream, g, bounds);
}

TEST(StreamGuard, PassesALoginAndItsSessionUntouched) {
    // Three streams, each opened inside the one before, with white space between stanzas as
    // keepalives. Some references sit right at the edge of what passes: the decimal 0000065 makes
    // 8 characters with its '#', while one more zero is refused further down, and FFFD passes
    // where FFFE does not. The bare '>' and the CDATA section hold characters that a simple search
    // for tags would trip over.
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
        "<status>in a match &gt; 2 "
        "min&#9;&#0000065;&#x00041;&#XD7FF;&#xFFFD;&apos;&quot;</status><priority>5</priority></presence>\n"
        "<message type='chat' from='friend@localhost/game'><body>look: &lt;b&gt; or <![CDATA[<b>bold</b>]]> x>y</body>"
        "</message>"
        "<iq type='set' id='data1' from='friend@localhost/game'><query xmlns='mgxml'>"
        "{&quot;cmd&quot;:&quot;invite&quot;,&quot;args&quot;:[1,2,{&quot;map&quot;:&quot;a/b&gt;c&quot;}]}"
        "</query></iq>"
        "<iq type='get' id='ping1'><ping xmlns=\"urn:xmpp:ping\"/></iq>\t\r\n "
        "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
    const Guarded g = Scan(login);
    EXPECT_STREQ(VerdictName(g.verdict), "Pass");
    EXPECT_EQ(g.text, login);
    const Direct direct = Parsed(login);
    // Makes sure gloox reads the login to its end by itself. Without this, the comparison below
    // could hold between two lists cut short by the same error.
    EXPECT_FALSE(direct.error);
    EXPECT_EQ(g.delivered, direct.delivered);
}

TEST(StreamGuard, ALongSessionOfStanzasAndKeepalivesStaysPass) {
    // The byte bound is per stanza and per run between stanzas, not per session.
    const std::string stanza =
        "<message type='chat' from='friend@localhost/game'><body>ready for the next round?</body></message>";
    std::string session = kDeclaration + kHeader;
    for (int i = 0; i < 20000; ++i) session += stanza + (i % 3 == 0 ? " " : "\n");
    // The stanza is 98 bytes long, so the bound is 392 bytes while the session comes to nearly two
    // megabytes. A count carried over from one stanza to the next would pass the bound at the
    // fourth.
    const Bounds bounds{8, 4 * stanza.size()};
    ASSERT_GT(session.size(), 1000 * bounds.bytes);
    const Guarded g = Scan(session, bounds);
    EXPECT_STREQ(VerdictName(g.verdict), "Pass");
    // A plain comparison instead of EXPECT_EQ, which would print both texts of nearly two
    // megabytes on failure.
    EXPECT_TRUE(g.text == session);
    // The 20000 stanzas and the tag of the stream header.
    EXPECT_EQ(g.delivered.size(), 20001U);
}

struct DepthCase {
    const char* what;
    std::string stanza;
    size_t depth;  // of the deepest element, the stanza itself being 1
};

TEST(StreamGuard, MeasuresTheDepthGlooxBuilds) {
    // Several rows would mislead a scanner that only counts angle brackets. The CDATA row holds
    // what looks like three nested tags and is still 1 deep. In the row after it the section ends
    // at the first "]]>", although two more brackets stand before it, so the element behind it
    // counts and the depth is 2.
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
        // The table's numbers are first held against gloox's own parser, so the guard is measured
        // by what gloox builds and not by what the table claims.
        EXPECT_EQ(GlooxDepth(stream), c.depth);
        const Guarded at = Scan(stream, {c.depth});
        EXPECT_EQ(at.text, stream);
        EXPECT_EQ(at.deepest, c.depth);
        // The same stream with a bound one lower has to lose exactly this stanza. For the query
        // inside an iq, 2 deep, a bound of 2 forwards the text unchanged and a bound of 1 leaves
        // the iq out and still delivers the presence.
        const Guarded past = Scan(stream, {c.depth - 1});
        EXPECT_STREQ(VerdictName(past.verdict), "Pass");
        // with a bound of 0 nothing is shallow enough
        const std::vector<std::string> expected = {Parsed(kHeader).delivered.at(0), DropMark(StreamGuard::TooDeep),
                                                   c.depth > 1 ? "<presence/>" : DropMark(StreamGuard::TooDeep)};
        EXPECT_EQ(past.delivered, expected);
    }
}

TEST(StreamGuard, CountsNeitherTheStreamRootNorItsRestarts) {
    // None of the three streams is closed, so each later header stands inside the one before. If a
    // header added a level, the second Nested(3) would reach depth 4 and be dropped under the
    // bound of 3.
    const std::string restarted = kHeader + Nested(3) + kDeclaration + kHeader + Nested(3) + "\n" + kHeader + Nested(3);
    const Guarded at = Scan(restarted, {3});
    EXPECT_STREQ(VerdictName(at.verdict), "Pass");
    EXPECT_EQ(at.text, restarted);
    // With a bound of 2 the first two opening tags have been forwarded by the time the third turns
    // out to be too deep. From there nothing of the stanza goes out, its end tags included, and
    // the mark stands where the next parser starts.
    const std::string drop = "<a><a>" + DropMark(StreamGuard::TooDeep);
    const Guarded past = Scan(restarted, {2});
    EXPECT_STREQ(VerdictName(past.verdict), "Pass");
    EXPECT_EQ(past.text, kHeader + drop + kDeclaration + kHeader + drop + "\n" + kHeader + drop);
    // The streams namespace declared last decides, as gloox's parser takes a new root.
    const std::string redeclared =
        "<stream:stream xmlns:stream='urn:other' xmlns:stream='http://etherx.jabber.org/streams'>" + Nested(3);
    // Three levels fit a bound of 3 only if this root is taken as a header; counted as an element,
    // it would push the innermost to 4.
    EXPECT_EQ(Scan(redeclared, {3}).text, redeclared);
}

TEST(StreamGuard, DropsAStanzaPastTheDepthBoundAndGoesOn) {
    const size_t bound = skxmpp::kMaxStanzaDepth;
    // One level too many in three shapes: by an opening tag, by an empty element that opens
    // nothing, and in two stanzas back to back, where the second needs a drop of its own.
    ExpectDropped(Nested(bound + 1), {StreamGuard::TooDeep});
    ExpectDropped(Nested(bound, "<b/>"), {StreamGuard::TooDeep});
    ExpectDropped(Nested(bound, "<b x='1'/>") + Nested(bound + 1), {StreamGuard::TooDeep, StreamGuard::TooDeep});
    // Read to its end however deep it goes, what the library would mishandle in it included.
    ExpectDropped(Nested(4 * bound, "<c a:b:c='\"'/>"), {StreamGuard::TooDeep});

    // Unclosed: dropped at the opening tag that goes too deep, long before any end, which is
    // then awaited without forwarding a byte.
    std::string opened = kHeader;
    // The loop runs to bound inclusive and so writes bound + 1 tags, the last of them past the
    // bound. The expected text below has one tag fewer.
    for (size_t i = 0; i <= bound; ++i) opened += "<a>";
    std::string forwarded = kHeader;
    for (size_t i = 0; i < bound; ++i) forwarded += "<a>";
    EXPECT_EQ(Scan(opened).text, forwarded + DropMark(StreamGuard::TooDeep));
    std::string closed = opened;
    // One end tag for each opening tag, those already forwarded included: the stanza is over only
    // when its outermost element closes, and the presence behind that is the first thing forwarded
    // again.
    for (size_t i = 0; i <= bound; ++i) closed += "</a>";
    EXPECT_EQ(Scan(closed + "<presence/>").text, forwarded + DropMark(StreamGuard::TooDeep) + "<presence/>");
}

// Small in bytes, costly in the parser's memory: the elements and attributes of one stanza are
// bounded too, and the count starts again with every stanza.
TEST(StreamGuard, DropsAStanzaOfTooManyElementsOrAttributes) {
    const size_t n = skxmpp::kMaxStanzaNodes;
    // The iq, its attribute and count - 1 children make count + 1 nodes. Hence n - 1 lands exactly
    // on the bound and n is one over it.
    const auto children = [](size_t count) {
        std::string out = "<iq type='result'>";  // the iq's attribute is one of the count
        for (size_t i = 1; i < count; ++i) out += "<b/>";
        return out + "</iq>";
    };
    // Leaves the tag open for the caller to end with "/>" or ">". The element and its count - 1
    // attributes make count nodes, so here n is at the bound and n + 1 over it.
    const auto attributes = [](const std::string& name, size_t count) {
        std::string out;
        for (size_t i = 1; i < count; ++i) out += " a" + std::to_string(i) + "=''";
        return "<" + name + out;
    };
    const std::string streamNs = " xmlns:stream='http://etherx.jabber.org/streams'";
    // The last row starts with the header itself. Dropping a header would leave the stanzas behind
    // it without a root, so the same excess that costs a stanza its place ends the stream there,
    // with no drop recorded.
    const struct {
        const char* what;
        std::string stream;
        size_t drops;
        const char* verdict;
    } rows[] = {
        {"elements at the bound", kHeader + children(n - 1), 0, "Pass"},
        {"elements over it", kHeader + children(n), 1, "Pass"},
        {"attributes at the bound", kHeader + attributes("presence", n) + "/>", 0, "Pass"},
        {"attributes over it", kHeader + attributes("presence", n + 1) + "/>", 1, "Pass"},
        {"two stanzas at the bound each", kHeader + children(n - 1) + children(n - 1), 0, "Pass"},
        {"a stream header cannot be left out", attributes("stream:stream" + streamNs, n + 1) + ">", 0, "TooLarge"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The byte bound is raised to 64 MiB so that the node count alone decides these rows.
        const Guarded g = Scan(row.stream + "<presence/>", {8, 64 << 20});
        EXPECT_STREQ(VerdictName(g.verdict), row.verdict);
        EXPECT_EQ(g.drops.size(), row.drops);
        if (row.drops > 0) {
            // The last entry is the presence sent after the row, so the mark is the one before it.
            EXPECT_EQ(g.delivered.at(g.delivered.size() - 2), DropMark(StreamGuard::TooManyNodes));
        }
        // After a fatal verdict nothing more is forwarded, so the presence is expected only where
        // the stream goes on.
        if (!StreamGuard::isFatal(g.verdict)) {
            EXPECT_EQ(g.delivered.back(), "<presence/>");
        }
    }
}

TEST(StreamGuard, DropsAStanzaHoldingMarkupGlooxMishandles) {
    // The guard can follow this markup to the stanza's end, so it costs the stanza and not the
    // stream. The rows fall into four groups: a nested stream:stream, an element named stream
    // where gloox would take it for the stream's own, colons in names where gloox does not expect
    // them, and a double quote inside a single-quoted value.
    const struct {
        std::string stanza;
        const char* gloox;  // what gloox 1.0.24's parser does with it
    } rows[] = {
        {"<message><x xmlns='y'><stream:stream/></x></message>", "fails on the element after"},
        {"<message><stream:stream xmlns:stream='http://etherx.jabber.org/streams'><b/></stream:stream></message>",
         "takes a new stream root"},
        {"<message><stream:stream xmlns:stream='urn:x'>t</stream:stream></message>", "whatever the namespace"},
        {"<message xmlns:stream='urn:x'><c><stream:stream/></c></message>", "at any depth"},
        {"<message><stream:x><stream/></stream:x></message>", "gives it the prefix of the tag before"},
        {"<message><stream:x>t<stream></stream></stream:x></message>", "likewise, text between"},
        {"<message><x:a><stream:b><c><stream/></c></stream:b></x:a></message>", "likewise, until an element closes"},
        {"<stream:features><stream/></stream:features>", "likewise from the stanza's own name"},
        {"<stream:x><a><b/><p:stream/></a></stream:x>", "takes it for a new root in a stanza of the streams namespace"},
        {"<message xmlns='http://etherx.jabber.org/streams'><a><b/><stream/></a></message>", "likewise"},
        {"<p:message xmlns:p='http://etherx.jabber.org/streams'><stream></stream></p:message>", "likewise"},
        {"<message xmlns='urn:x' xmlns='http://etherx.jabber.org/stream&#x73;'><stream/></message>",
         "likewise, by the last declaration, decoded"},
        {"<message><a:b:c/></message>", "fails on a second ':'"},
        {"<message><stream:a:b/></message>", "likewise"},
        {"<message><a x:y:z='1'/></message>", "likewise in an attribute"},
        {"<message xmlns:x:stream='y'/>", "reads it as xmlns:stream"},
        {"<message><a: x='1'/></message>", "leaves out an element whose name ends with ':'"},
        {"<message><a x:='1'/></message>", "leaves out such an attribute"},
        {"<message><:a/></message>", "reads a name that starts with ':' its own way"},
        {"<message><a :x='1'/></message>", "likewise an attribute"},
        {"<message><a x='\">' y='1'/></message>", "ends the value at '\"', so the element opens"},
        {"<presence><status a='say \"hi\"'/></presence>", "fails after the '\"'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stanza + " (gloox " + row.gloox + ")");
        ExpectDropped(row.stanza, {StreamGuard::Mishandled});
    }
    // Three different reasons in a row, with nothing in between, to show that one drop leaves no
    // state behind for the next stanza. The rows are picked by index, so a row inserted above
    // changes which ones are used here.
    ExpectDropped(rows[0].stanza + rows[8].stanza + rows[16].stanza,
                  {StreamGuard::Mishandled, StreamGuard::Mishandled, StreamGuard::Mishandled});
}

// Measured on gloox 1.0.24 as well: only a stream prefix makes an element named stream the
// stream's own.
TEST(StreamGuard, PassesElementsNamedStreamThatGlooxReadsAsElements) {
    // Near twins of the rows dropped above. A stream element directly inside stream:x is dropped
    // there; here an x element closes in between, or stream:foo has already closed, and the same
    // element passes.
    const std::string rows[] = {
        "<stream/>",
        "<stream></stream>",
        "<p:stream/>",
        "<p:stream></p:stream>",
        "<stream xmlns='http://etherx.jabber.org/streams'/>",
        "<p:stream xmlns:p='http://etherx.jabber.org/streams'></p:stream>",
        "<p:stream xmlns:p='http://etherx.jabber.org/streams'><stream/></p:stream>",
        "<stream:foo/>",
        "<stream:foo/><stream/>",
        "<stream:foo><x/><stream/></stream:foo>",
        "<stream:foo></stream:foo><stream></stream>",
        "<stream:foo><x:c><stream/></x:c></stream:foo>",
        "<a xmlns:stream='http://etherx.jabber.org/streams'><stream/></a>",
        "<a stream:stream='1'/>",
    };
    std::vector<std::string> stanzas;
    for (const std::string& child : rows)
        stanzas.push_back("<message from='a@b'><x xmlns='y'>" + child + "</x></message>");
    // the namespace of the stanza itself decides as well, not the stream's
    stanzas.push_back("<message xmlns='urn:x'><stream/></message>");
    // Declaring the prefix does not move the message into that namespace: message carries no
    // prefix and stays in the stream's default one.
    stanzas.push_back("<message xmlns:stream='http://etherx.jabber.org/streams'><stream/></message>");
    // Here the streams namespace is the default of a header, not of the stanza. The message in it
    // inherits that default, and its stream child still passes.
    stanzas.push_back(
        "<stream:stream xmlns='http://etherx.jabber.org/streams' "
        "xmlns:stream='http://etherx.jabber.org/streams'><message><stream/></message>");
    for (const std::string& stanza : stanzas) {
        SCOPED_TRACE(stanza);
        const std::string stream = kHeader + stanza + "<message><body>next</body></message>";
        const Direct direct = Parsed(stream);
        ASSERT_FALSE(direct.error);
        // Header, message and the closing message make 3 tags. The last case opens a second stream
        // first, and its header makes the fourth.
        ASSERT_EQ(direct.delivered.size(), stanza.find("<stream:stream") == 0 ? 4U : 3U);
        const Guarded g = Scan(stream);
        EXPECT_EQ(g.text, stream);
        EXPECT_EQ(g.delivered, direct.delivered);
    }
}

struct SizeCase {
    const char* what;
    std::string head;   // the stream before the measured piece
    std::string open;   // the measured piece's start
    std::string close;  // its end; the filler between them makes it exactly the bound
    char filler;
};

TEST(StreamGuard, EndsTheStreamAtAStanzaOrARunOneByteOverTheBound) {
    const size_t bound = 512;
    // A bound of 512 applies to whatever piece is being read, white space and declarations
    // included. The dropped stanza splits Nested(9) after 27 bytes, its nine opening tags, and
    // puts the filler in the middle. Under a depth bound of 8 it is dropped at the ninth tag, yet
    // its remaining bytes keep counting.
    const std::vector<SizeCase> cases = {
        {"a stanza", kHeader, "<message><body>", "</body></message>", 'x'},
        {"a stanza of CDATA", kHeader, "<message><body><![CDATA[", "]]></body></message>", '<'},
        {"an empty stanza of attributes", kHeader, "<presence status='", "'/>", 'x'},
        {"a stream header", "", "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='", "'>", 'x'},
        {"white space between stanzas", kHeader + "<message><body>hi</body></message>", "", "", ' '},
        {"an XML declaration", kHeader, "<?xml version='1.0' note='", "'?>", 'x'},
        {"a dropped stanza", kHeader, Nested(9).substr(0, 27), Nested(9).substr(27), 'x'},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // For the plain stanza, 15 bytes of start and 17 of end leave 480 for the filler, 512 in
        // all.
        const std::string atBound = c.open + std::string(bound - c.open.size() - c.close.size(), c.filler) + c.close;
        ASSERT_EQ(atBound.size(), bound);
        // One more filler byte right after the start; the rest is the text at the bound, so the
        // two streams differ by a single byte.
        const std::string overBound = c.open + std::string(1, c.filler) + atBound.substr(c.open.size());
        const Guarded at = Scan(c.head + atBound + "<presence/>", {8, bound});
        EXPECT_STREQ(VerdictName(at.verdict), "Pass");
        EXPECT_EQ(at.delivered.back(), "<presence/>");
        const Guarded over = Scan(c.head + overBound + "<presence/>", {8, bound});
        EXPECT_STREQ(VerdictName(over.verdict), "TooLarge");
        // Without a drop, the forwarded text is the head and the first 512 bytes of the piece. The
        // dropped stanza has no such text to compare, since forwarding stopped at its ninth tag.
        if (over.drops.empty()) {
            EXPECT_EQ(over.text, c.head + overBound.substr(0, bound)) << "up to the bound exactly";
        }
    }
}

struct EndlessCase {
    const char* what;
    std::string start;
    size_t counted;  // bytes of the start that already count towards the bound
    char filler;
};

TEST(StreamGuard, EndsAnEndlessPieceBeforeItsEnd) {
    const size_t bound = 4096;
    const std::string header = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='";
    // The presence in the white space row is complete, so its bytes are off the count and the run
    // starts at 0. The last row opens ten elements and closes nine: the stanza is still open after
    // 66 bytes, and they count although it was dropped.
    const std::vector<EndlessCase> cases = {
        {"an element that never closes", kHeader + "<message><body>", 15, 'x'},
        {"a tag that never ends", kHeader + "<message to='", 13, 'x'},
        {"a stream header of endless attributes", header, header.size(), 'x'},
        {"white space between stanzas", kHeader + "<presence/>", 0, ' '},
        {"a dropped stanza that never ends", kHeader + Nested(9, "<b>"), 9 * 7 + 3, 'x'},
    };
    std::vector<StreamGuard::Span> spans;
    for (const EndlessCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Fed directly and not through Scan, because the test has to know at which byte the
        // verdict changes.
        StreamGuard guard(8, bound);
        ASSERT_STREQ(VerdictName(guard.feed(c.start.data(), c.start.size(), spans)), "Pass");
        size_t fed = 0;
        Verdict verdict = StreamGuard::Pass;
        // The limit of ten times the bound turns a guard that never ends the stream into a failure
        // instead of an endless loop.
        while (verdict == StreamGuard::Pass && fed < 10 * bound) {
            verdict = guard.feed(&c.filler, 1, spans);
            ++fed;
        }
        EXPECT_STREQ(VerdictName(verdict), "TooLarge");
        // With 15 bytes already counted, 4081 more fill the bound of 4096 and the next one is over
        // it, so the verdict comes at byte 4082.
        EXPECT_EQ(fed, bound + 1 - c.counted);
        EXPECT_TRUE(spans.empty()) << "not the byte past the bound";
    }
}

struct MalformedCase {
    std::string text;
    const char* gloox;  // what gloox 1.0.24's parser does with it
};

TEST(StreamGuard, EndsTheStreamAtMarkupItCannotFollow) {
    // Unlike the markup that costs one stanza, this leaves no place from which the next stanza
    // could be found with certainty, so the stream ends. Gloox alone would read some of these
    // rows; they are refused all the same.
    const std::vector<MalformedCase> cases = {
        {"<a><!-- <b> --></a>", "refuses a comment, cut into pieces only later"},
        {"<!DOCTYPE stream>", "refuses it"},
        {"<a><?pi <b>?></a>", "refuses a processing instruction inside a stanza"},
        {"<?pi x?><a/>", "refuses it between stanzas"},
        {"<?a><?a><?a>", "opens an element for each"},
        {"<?a x='1'?><b/></a>", "opens an element"},
        {"<a><![cdata[<b>]]></a>", "refuses a lower-case marker"},
        {"<![CDATA[ ]]>", "keeps it between stanzas with the text around it until the next tag"},
        {"x<a/>", "fails on text between stanzas right after a header or in a fresh parser"},
        {"&amp;<a/>", "likewise"},
        {" \v<a/>", "takes \\v for no white space"},
        {"<a>fish & chips</a>", "buffers from '&' until a ';' that may never come"},
        {"<a>&amp</a><b/>", "buffers the rest"},
        {"<a>&" + std::string(40, 'x') + ";</a>", "scans the whole stream again on every read"},
        {"<a>&g;</a>", "fails on an entity it does not know"},
        {"<a x='&AMP;'/>", "likewise"},
        {"<a>&#0;</a>", "fails on a reference to a character XML does not allow"},
        {"<a>&#xFFFE;</a>", "likewise"},
        {"<a>&#x10000;</a>", "fails on one above the basic plane"},
        {"<a>&#00000065;</a>", "fails on one longer than 8 characters"},
        {"<a>&#x;</a>", "fails on one without digits"},
        {"<a>&#12a;</a>", "likewise on a stray one"},
        {"<a x='<b>'/>", "refuses '<' in a value"},
        {"<a x=1/>", "refuses a bare value"},
        {"<a x/>", "refuses a name without a value"},
        {"<a x='1'y='2'/>", "refuses attributes without space between"},
        {"< a/>", "reads it as <a/>, which no server writes"},
        {"<a></a ></a>", "refuses space after an end tag's name"},
        {"<a/ >", "reads it as <a/>, which no server writes"},
        {"<a><b></c></a>", "fails on an end tag that does not match"},
        {"<a><x:b></y:b></a>", "likewise"},
        {"<a><x:b></b></a>", "lets this one pass, which no server writes"},
        {"<a><b></stream:stream></b></a>", "skips this one"},
        {"<a><b></stream></b></a>", "fails"},
        {"<a></a:b:c></a>", "fails on the second ':'"},
        {"<a\x01b/>", "fails on a control character in an element's name"},
        {"<st\xffream:stream/>", "fails on a byte no UTF-8 holds in an element's name"},
        {"<a><b\xc0></b\xc0></a>", "likewise"},
        {"</a>", "fails on an end tag between stanzas"},
        {"</stream>", "likewise"},
        {"</stream:stream><presence/>", "reads on after the stream's end, with the prefix stream left over"},
        {"</stream:stream>" + kHeader, "fails on a new stream after the end"},
        {"<stream:stream>" + Nested(3), "nests everything after a header without its namespace"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns:stream='urn:other'>",
         "takes the last declaration, so this is no header"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/stream&#x73;'>", "decodes it; we do not"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams'/><a/>", "keeps it open for good"},
        {"<stream/>", "takes it for the stream's own by the state its parser was left in"},
        {"<p:stream xmlns:p='http://etherx.jabber.org/streams'><a/></p:stream>", "likewise"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns:x:stream='y'>",
         "redeclares the prefix stream, so this opens an element that never closes"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' x:xmlns:stream='y'>", "likewise"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns::stream='y'>", "likewise"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='\"'>", "ends the value at '\"'"},
        {"<?xml version='1.0' a:b:c='1'?>", "fails on the second ':'"},
        {"<?xml?>", "fails on it"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.text + " (gloox " + c.gloox + ")");
        const std::string stream = kHeader + "<presence/>" + c.text;
        const Guarded g = Scan(stream);
        EXPECT_STREQ(VerdictName(g.verdict), "Malformed");
        // A fatal verdict ends the stream without recording a drop, so nobody starts a fresh
        // parser and reads on.
        EXPECT_TRUE(g.drops.empty());
        // What went out before the verdict is an unaltered beginning of the stream, and shorter
        // than the stream: the byte that caused the verdict is held back.
        EXPECT_EQ(stream.compare(0, g.text.size(), g.text), 0);
        EXPECT_LT(g.text.size(), stream.size());
    }
}

TEST(StreamGuard, AFatalVerdictStaysADropDoesNot) {
    // With a depth bound of 8 and a byte bound of 1024, the first row is merely dropped, and a
    // drop never shows in the verdict. The other two end the stream.
    const struct {
        std::string text;
        const char* verdict;
    } rows[] = {
        {Nested(9), "Pass"},
        {"<a>" + std::string(2000, 'x'), "TooLarge"},
        {"<!-- -->", "Malformed"},
    };
    std::vector<StreamGuard::Span> spans;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.verdict);
        StreamGuard guard(8, 1024);
        const std::string first = kHeader + row.text;
        ASSERT_STREQ(VerdictName(guard.feed(first.data(), first.size(), spans)), row.verdict);
        const std::string next = "<presence/>";
        // Harmless input after the fault: the answer has to repeat the earlier verdict and not
        // judge the new bytes by themselves.
        EXPECT_STREQ(VerdictName(guard.feed(next.data(), next.size(), spans)), row.verdict);
        if (StreamGuard::isFatal(guard.feed(next.data(), next.size(), spans))) {
            EXPECT_TRUE(spans.empty());
        } else {
            // One span covering the presence and nothing left from the calls before: each feed
            // replaces the contents of the vector.
            ASSERT_EQ(spans.size(), 1U);
            EXPECT_EQ(spans[0].end - spans[0].begin, next.size());
        }
        // An empty feed reports the standing verdict, and with a size of 0 the null pointer must
        // not be read.
        EXPECT_STREQ(VerdictName(guard.feed(nullptr, 0, spans)), row.verdict);
    }
}

TEST(StreamGuard, ResetForgetsEverything) {
    const std::vector<std::string> before = {
        kHeader + "<!-- -->",                     // refused
        kHeader + Nested(2, "<a><a><a>"),         // inside a dropped stanza
        kHeader + "<a><a><a>",                    // three open elements
        kHeader + "<a x='",                       // inside a value
        kHeader + "<a><![CDATA[<b>",              // inside CDATA
        kHeader + "<a>" + std::string(900, 'x'),  // most of the byte bound used
        kHeader + "<stream:a>",                   // the prefix stream left over
    };
    std::vector<StreamGuard::Span> spans;
    for (const std::string& text : before) {
        SCOPED_TRACE(text.substr(kHeader.size(), 40));
        StreamGuard guard(3, 1024);
        // The verdict is ignored on purpose, as the first row ends its stream and the others do
        // not.
        guard.feed(text.data(), text.size(), spans);
        guard.reset();
        // Built so that any leftover would show. The stream element is at depth 3, exactly the
        // bound, so one element still open would drop the stanza. Its 923 bytes fit into 1024 only
        // if the earlier 900 are forgotten. An unprefixed stream element is also what a leftover
        // prefix would turn into mishandled markup.
        const std::string after = kHeader + Nested(2, "<stream/>" + std::string(900, 'y'));
        EXPECT_STREQ(VerdictName(guard.feed(after.data(), after.size(), spans)), "Pass");
        ASSERT_EQ(spans.size(), 1U);
        EXPECT_EQ(spans[0].end - spans[0].begin, after.size());
        // Pass in this field means that the span does not end in a dropped stanza; together with
        // the single span and its full length, the text went through whole.
        EXPECT_EQ(spans[0].dropped, StreamGuard::Pass);
    }
}

}  // namespace
