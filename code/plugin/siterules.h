// The allowed-site rules: which page addresses the plug-in starts in. NPP_New
// asks IsSiteAllowed and takes the host for the instance's base URL from SplitUrl.
#pragma once

#include "plugin/npapi.h"

#include <cstdint>

enum { SITE_URL_PART_SIZE = 256 };

struct znSiteRule {
    int32_t deny;         // 0: a matching address is allowed; otherwise refused
    const char* scheme;   // compared without regard to case; null ends the table
    const char* pattern;  // host pattern: null, "=name", "*.name" or a plain name
};

// The built-in rules: "http" and a strict subdomain of one of the three allowed domains.
extern const znSiteRule SiteRuleTable[];

// The address is the page's bytes and length, not terminated.
bool IsSiteAllowed(const char* address, uint32_t length);
bool IsSiteAllowed(const NPString& address);
// The same verdict by another table (first match wins, the end row refuses).
bool IsSiteAllowedBy(const znSiteRule* table, const char* address, uint32_t length);

// Fills the caller's zero-filled SITE_URL_PART_SIZE buffers with the scheme (before the
// first ":") and the host (from three characters after it up to the next "/", "?" or "#").
// Returns false when a part had to be cut to 255 characters or holds a NUL byte.
bool SplitUrl(const char* address, uint32_t length, char* scheme, char* host);
bool SplitUrl(const NPString& address, char* scheme, char* host);

// Host pattern match, ASCII case-insensitive.
bool MatchHostPattern(const char* pattern, const char* host);
