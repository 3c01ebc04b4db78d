// Stands for the "mgxml" element at a test component, so that the library hands such iqs to the
// component's handler instead of answering them with an error of its own: the service sends no
// iq answer to a data packet either.
#pragma once

#include <gloox/gloox.h>
#include <gloox/stanzaextension.h>

#include <string>

class MgxmlTaken : public gloox::StanzaExtension {
public:
    static constexpr int kType = gloox::ExtUser + 0x4950;
    MgxmlTaken() : StanzaExtension(kType) {}
    const std::string& filterString() const override {
        static const std::string filter = "/iq/mgxml[@xmlns='mgxml']";
        return filter;
    }
    gloox::StanzaExtension* newInstance(const gloox::Tag*) const override { return new MgxmlTaken(); }
    gloox::Tag* tag() const override { return nullptr; }
    gloox::StanzaExtension* clone() const override { return new MgxmlTaken(); }
};
