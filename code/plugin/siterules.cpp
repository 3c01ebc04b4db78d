/*
 * Decides whether a page address is accepted by splitting it into scheme and host and walking a
 * rule table. IsSiteAllowedBy zeroes two part buffers, has SplitUrl fill them, and refuses when
 * either part was not copied whole. The first row whose scheme and host pattern both match gives
 * the verdict; no match means refusal.
 */
#include "plugin/siterules.h"

#include "skarvel_settings.h"

#include <strings.h>

#include <cstring>

// Each macro must expand to a string literal, since it is joined to "*." at compile time.
const znSiteRule SiteRuleTable[] = {
    {0, "http", "*." SKARVEL_ALLOWED_DOMAIN_1},
    {0, "http", "*." SKARVEL_ALLOWED_DOMAIN_2},
    {0, "http", "*." SKARVEL_ALLOWED_DOMAIN_3},
    {0, nullptr, nullptr},
};

namespace {

// Copies [begin, end) into a part buffer; false when it had to be cut. A NUL byte cuts
// the text that is matched too: "www.allowed\0.evil" would match as "www.allowed".
bool CopyPart(char* dst, const char* begin, const char* end) {
    size_t n = static_cast<size_t>(end - begin);
    const bool fits = n <= SITE_URL_PART_SIZE - 1;
    if (!fits) n = SITE_URL_PART_SIZE - 1;
    const bool whole = fits && !memchr(begin, 0, n);
    memcpy(dst, begin, n);
    dst[n] = 0;
    return whole;
}

}  // namespace

bool SplitUrl(const char* address, uint32_t length, char* scheme, char* host) {
    // The buffers stay as the caller zeroed them, so the scheme is empty and matches no built-in
    // row.
    if (!address || length == 0) return true;
    const char* end = address + length;
    const char* colon = static_cast<const char*>(memchr(address, ':', length));
    if (!colon) return CopyPart(scheme, address, end);
    bool whole = CopyPart(scheme, address, colon);
    if (end - colon <= 3) return whole;
    const char* hostBegin = colon + 3;
    const char* hostEnd = hostBegin;
    // "?" and "#" end the host too: otherwise "http://evil#.allowed" would match.
    while (hostEnd < end && *hostEnd != '/' && *hostEnd != '?' && *hostEnd != '#') ++hostEnd;
    return CopyPart(host, hostBegin, hostEnd) && whole;
}

bool MatchHostPattern(const char* pattern, const char* host) {
    if (!pattern) return host[0] == 0;
    enum { PLAIN, EXACT, WILDCARD } kind = PLAIN;
    size_t patternLength = strlen(pattern);
    if (patternLength >= 3 && pattern[0] == '*' && pattern[1] == '.') {
        kind = WILDCARD;
        pattern += 2;
        patternLength -= 2;
    } else if (patternLength >= 2 && pattern[0] == '=') {
        kind = EXACT;
        pattern += 1;
        patternLength -= 1;
    }
    const size_t hostLength = strlen(host);
    if (patternLength > hostLength) return false;
    const char* tail = host + hostLength - patternLength;
    if (strncasecmp(tail, pattern, patternLength) != 0) return false;
    if (hostLength == patternLength) return kind != WILDCARD;
    if (kind == EXACT) return false;
    // The host is longer than the pattern here, so tail[-1] lies inside it.
    return tail[-1] == '.';
}

bool IsSiteAllowedBy(const znSiteRule* table, const char* address, uint32_t length) {
    char scheme[SITE_URL_PART_SIZE] = {};
    char host[SITE_URL_PART_SIZE] = {};
    // A cut part is refused: cutting "<255 chars>.allowed@evil" would leave an allowed tail.
    if (!SplitUrl(address, length, scheme, host)) return false;
    for (const znSiteRule* rule = table; rule->scheme; ++rule) {
        if (strcasecmp(rule->scheme, scheme) != 0) continue;
        if (MatchHostPattern(rule->pattern, host)) return rule->deny == 0;
    }
    return false;
}

bool IsSiteAllowed(const char* address, uint32_t length) { return IsSiteAllowedBy(SiteRuleTable, address, length); }

bool IsSiteAllowed(const NPString& address) { return IsSiteAllowed(address.UTF8Characters, address.UTF8Length); }

bool SplitUrl(const NPString& address, char* scheme, char* host) {
    return SplitUrl(address.UTF8Characters, address.UTF8Length, scheme, host);
}
