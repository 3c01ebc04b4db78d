// The privacy-list JSON that the page hands to "IM_SetPrivacyList", read into the
// XMPP library's privacy items. The facade reads it before it stores a list; the
// form is the one "IM_OnPrivacyList" gives the page, so a list can come back edited.
#pragma once

#include <gloox/privacylisthandler.h>

#include <string>

// Reads the items of one list, in order. False, with `items` left empty, when the text
// is not JSON, is not an object (null counts as an empty one), has an "items" member
// that is not an array (absent or null count as an empty array), has an element that
// is neither an object nor null, or has a member that does not read as its kind.
bool ReadPrivacyListJson(const std::string& text, gloox::PrivacyListHandler::PrivacyList& items);
