// The roster as the JSON text that "IM_GetRoster" gives the page; the facade writes it
// from the client's roster while it holds its lock.
#pragma once

#include <gloox/rosterlistener.h>

#include <string>

// One member per contact, named by its bare JID as the roster holds it, with "NAME" (the
// display name, empty without one), "ONLINE" (a resource is online) and "SUBSCRIPTION"
// (the library's subscription number). Compact, with a line feed; "null" for no contacts.
std::string RosterJson(const gloox::Roster& roster);
