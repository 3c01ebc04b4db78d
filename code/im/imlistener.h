// MGIMListener: how the IM session manager tells the rest of the system about the
// XMPP session (connection, messages, presence, roster, privacy lists). Every
// notification has an empty default; the instance's IMEventQueue implements it.
//
// SEAM: the eighteen notifications come with the messaging change.
#pragma once

class MGIMListener {
public:
    virtual ~MGIMListener() = default;
};
