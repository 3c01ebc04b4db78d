// Data packets from any text, as the library's stream parser delivers it: every element is
// read into a packet or refused, its data parsed as JSON or refused, and a packet that is read
// is sent and read again unchanged. Never a crash, a hang or a runaway allocation.
#include "im/morrowgate/mpdatapacket.h"

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class PacketReader : public gloox::TagHandler {
public:
    void handleTag(gloox::Tag* tag) override {
        if (++elements > 64) return;
        std::unique_ptr<morrowgate::MPDataPacket> packet(morrowgate::parsePacketTag(*tag));
        if (!packet) return;
        Json::Value data;
        packet->parseData(data);

        const std::string component = packet->getComponent(), command = packet->getCommand();
        const std::string text = packet->getData(), id = packet->getId();
        std::unique_ptr<gloox::Tag> iq(packet->toStanza("mg.localhost"));
        std::unique_ptr<morrowgate::MPDataPacket> again(morrowgate::parsePacketTag(*iq));
        if (!again || again->getComponent() != component || again->getCommand() != command ||
            again->getData() != text || (!id.empty() && again->getId() != id))
            abort();
    }

private:
    int elements = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PacketReader reader;
    gloox::Parser parser(&reader);
    std::string text(reinterpret_cast<const char*>(data), size);
    parser.feed(text);
    return 0;
}
