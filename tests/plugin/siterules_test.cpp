// The allowed-site rules: which page addresses start the plug-in.
#include "plugin/siterules.h"

#include "skarvel_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A row holds a deny flag, a scheme and a host pattern. No row count is passed along, so the row
// of nulls has to close the table.
const znSiteRule kWildcard[] = {{0, "http", "*.example.test"}, {0, nullptr, nullptr}};
const znSiteRule kExact[] = {{0, "http", "=example.test"}, {0, nullptr, nullptr}};
const znSiteRule kPlain[] = {{0, "http", "example.test"}, {0, nullptr, nullptr}};
// bad.example.test matches both rows, so its refusal shows that the earlier deny row wins over the
// allow row.
const znSiteRule kDenyFirst[] = {
    {1, "http", "=bad.example.test"}, {0, "http", "*.example.test"}, {0, nullptr, nullptr}};

bool Allowed(const znSiteRule* table, const std::string& address) {
    // Not terminated, as the browser hands it over: a scan past the length would read the 'x's.
    std::string buffer = address + "xxxx/";
    return IsSiteAllowedBy(table, buffer.data(), static_cast<uint32_t>(address.size()));
}

TEST(SiteRules, EdgeCases) {
    struct Case {
        const znSiteRule* table;
        const char* address;
        bool allowed;
    } cases[] = {
        {kWildcard, "http://www.example.test/game/index.html", true},
        {kWildcard, "HTTP://WWW.EXAMPLE.TEST/GAME", true},
        {kWildcard, "http://example.test/", false},
        {kWildcard, "http://wwwexample.test/", false},
        {kWildcard, "http://a.b.example.test/", true},
        {kWildcard, "http://www.example.test:8080/", false},
        {kWildcard, "https://www.example.test/", false},
        {kWildcard, "file:///www.example.test/", false},
        {kWildcard, "http://www.example.test", true},
        {kWildcard, "http://", false},
        {kWildcard, "http:", false},
        {kWildcard, "", false},
        {kWildcard, "www.example.test", false},
        {kWildcard, "http://evil.test@www.example.test/", true},
        {kWildcard, "http://www.example.test@evil.test/", false},
        // The host ends at "?" and "#" too.
        {kWildcard, "http://evil.test#.example.test", false},
        {kWildcard, "http://evil.test?.example.test", false},
        {kExact, "http://example.test/", true},
        {kExact, "http://EXAMPLE.test/", true},
        {kExact, "http://www.example.test/", false},
        {kPlain, "http://example.test/", true},
        {kPlain, "http://www.example.test/", true},
        {kPlain, "http://wwwexample.test/", false},
        {kDenyFirst, "http://bad.example.test/", false},
        {kDenyFirst, "http://good.example.test/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Allowed(c.table, c.address), c.allowed) << c.address;
}

TEST(SiteRules, APartLongerThan255CharactersIsRefusedRatherThanCut) {
    // Cut to 255 characters this host would end in ".example.test".
    const std::string userinfo(255 - strlen(".example.test") - 1, 'a');
    // 241 a's and "x.example.test" make 255 characters, so a cut there would drop "@evil.test" and
    // leave a host that the wildcard admits.
    const std::string address = "http://" + userinfo + "x.example.test@evil.test/";
    EXPECT_FALSE(Allowed(kWildcard, address));
    const std::string longest = std::string(242, 'a') + ".example.test";
    ASSERT_EQ(longest.size(), 255u);
    EXPECT_TRUE(Allowed(kWildcard, "http://" + longest + "/"));
    // 242 + 13 = 255 characters still fit above; one more 'a' makes 256. This host also ends in
    // ".example.test", so its length alone is the ground for refusal.
    EXPECT_FALSE(Allowed(kWildcard, "http://a" + longest + "/"));
}

TEST(SiteRules, ANulByteInTheSchemeOrHostIsRefused) {
    // As C texts these would read "http" and "www.example.test".
    for (const std::string& address :
         {std::string("http://www.example.test\0.evil.test/", 35), std::string("http\0x://www.example.test/", 26)}) {
        ASSERT_NE(address.find('\0'), std::string::npos);
        EXPECT_FALSE(Allowed(kWildcard, address)) << address.c_str();
    }
}

// The host starts three characters after the colon, whatever those characters are: in "ab:cde" the
// colon is at 2 and the host is "e" at 5, while "ab:cd" has nothing left.
TEST(SiteRules, SplitUrlGivesSchemeAndHost) {
    struct Case {
        const char* address;
        const char* scheme;
        const char* host;
    } cases[] = {
        {"http://www.example.test/path?q=1", "http", "www.example.test"},
        {"http://user@www.example.test:81/", "http", "user@www.example.test:81"},
        {"http://www.example.test", "http", "www.example.test"},
        {"no-colon", "no-colon", ""},
        {"ab:c", "ab", ""},
        {"ab:cd", "ab", ""},
        {"ab:cde", "ab", "e"},
    };
    for (const Case& c : cases) {
        char scheme[SITE_URL_PART_SIZE] = {};
        char host[SITE_URL_PART_SIZE] = {};
        // Success does not mean that a host was found: "no-colon" returns true with an empty host.
        EXPECT_TRUE(SplitUrl(c.address, static_cast<uint32_t>(strlen(c.address)), scheme, host));
        EXPECT_STREQ(scheme, c.scheme) << c.address;
        EXPECT_STREQ(host, c.host) << c.address;
    }
}

// "*." asks for something before the dot, "=" for the exact host, and a plain pattern takes
// either, but at a dot: "wd.test" fails "d.test". With nothing after it, "*." or "=" is itself
// plain text. A null pattern matches just the empty host.
TEST(SiteRules, HostPatternForms) {
    struct Case {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {nullptr, "", true},
        {nullptr, "a", false},
        {"*.d.test", "w.d.test", true},
        {"*.d.test", "d.test", false},
        {"*.d.test", "W.D.TEST", true},
        {"=d.test", "d.test", true},
        {"=d.test", "w.d.test", false},
        {"d.test", "d.test", true},
        {"d.test", "w.d.test", true},
        {"d.test", "wd.test", false},
        {"d.test", "test", false},
        {"*.", "*.", true},
        {"*.", "a.*.", true},
        {"=", "=", true},
        {"=", "a.=", true},
        {"", "", true},
        {"", "a.", true},
        {"", "a", false},
    };
    // One pattern is null, and streaming a null char pointer is undefined, so the message puts a
    // text in its place.
    for (const Case& c : cases)
        EXPECT_EQ(MatchHostPattern(c.pattern, c.host), c.match)
            << (c.pattern ? c.pattern : "(null)") << " / " << c.host;
}

TEST(SiteRules, BuiltInTableAdmitsStrictSubdomainsOfTheThreeDomainsOverHttp) {
    for (const std::string domain : {SKARVEL_ALLOWED_DOMAIN_1, SKARVEL_ALLOWED_DOMAIN_2, SKARVEL_ALLOWED_DOMAIN_3}) {
        const std::string www = "http://www." + domain + "/";
        EXPECT_TRUE(IsSiteAllowed(www.data(), static_cast<uint32_t>(www.size()))) << www;
        const std::string bare = "http://" + domain + "/";
        EXPECT_FALSE(IsSiteAllowed(bare.data(), static_cast<uint32_t>(bare.size()))) << bare;
        const std::string https = "https://www." + domain + "/";
        EXPECT_FALSE(IsSiteAllowed(https.data(), static_cast<uint32_t>(https.size()))) << https;
    }
    const std::string other = "http://www.example.test/";
    EXPECT_FALSE(IsSiteAllowed(other.data(), static_cast<uint32_t>(other.size())));

    // As the browser hands over location.href: bytes and a length, no terminator. A scan
    // past the length would read the host on into "x.evil.test".
    const std::string href = std::string("http://play.") + SKARVEL_ALLOWED_DOMAIN_1;
    const std::string buffer = href + "x.evil.test/";
    // The string points into buffer and owns nothing, so buffer has to outlive it.
    const NPString page = {buffer.data(), static_cast<uint32_t>(href.size())};
    EXPECT_TRUE(IsSiteAllowed(page));
    char scheme[SITE_URL_PART_SIZE] = {};
    char host[SITE_URL_PART_SIZE] = {};
    EXPECT_TRUE(SplitUrl(page, scheme, host));
    EXPECT_STREQ(scheme, "http");
    EXPECT_STREQ(host, (std::string("play.") + SKARVEL_ALLOWED_DOMAIN_1).c_str());
}

}  // namespace
