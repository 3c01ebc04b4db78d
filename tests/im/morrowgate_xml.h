// XML text to a gloox element, through the library's own stream parser, for the protocol client's tests.
#pragma once

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <memory>
#include <string>

class XmlElement : public gloox::TagHandler {
public:
    // The first complete element of text, or nullptr when the parser refuses it.
    static std::unique_ptr<gloox::Tag> Parse(std::string text) {
        XmlElement handler;
        gloox::Parser parser(&handler);
        if (parser.feed(text) >= 0) return nullptr;
        return std::move(handler.tag);
    }

    void handleTag(gloox::Tag* element) override {
        if (!tag) tag.reset(element->clone());
    }

private:
    std::unique_ptr<gloox::Tag> tag;
};
