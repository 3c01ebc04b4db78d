// Packet notices as the page receives them in the test host: the handlers post to a real
// instance, and the next script call raises the page events with their arguments, in order.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../plugin/plugintest.h"
#include "im/morrowgate/mpdatapacket.h"
#include "im/packethandlers.h"

namespace {

using testhost::Event;
using testhost::Value;

// Send gives a packet to a handler, which only posts a notice. Deliver makes the script call that
// turns the waiting notices into page events and takes those from the page, so a test compares all
// its packets' events in one list.
class PacketNoticesInThePage : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        page_.reset(new InProcessPage());
        // Defines every known page event, not just those that a test expects.
        for (const std::string& name : testhost::AllPageEvents()) page().Define(name);
        // The casts give the three handlers one common pointer type, without which the braced list
        // has no element type to loop over.
        for (znPostingPacketHandler* handler :
             {static_cast<znPostingPacketHandler*>(&tourney), static_cast<znPostingPacketHandler*>(&lfg),
              static_cast<znPostingPacketHandler*>(&comm)})
            handler->Init(nullptr, page_->instance, PostPluginMessage);
    }
    void TearDown() override {
        // The page goes before the base class cleans up, the reverse of the order in SetUp.
        page_.reset();
        BrowserMemoryTest::TearDown();
    }
    testhost::Page& page() { return page_->page; }
    static void Send(znPacketHandler& handler, const std::string& command, const std::string& data) {
        // The packet lives only for this call while its event is raised later, so a handler has to
        // take what it needs before HandlePacket returns.
        morrowgate::MPDataPacket packet(handler.GetName(), command);
        packet.setData(data);
        handler.HandlePacket(packet.getCommand(), &packet);
    }
    std::vector<Event> Deliver() {
        // The call itself does nothing for the test; it is made because a script call is what
        // delivers the notices.
        EXPECT_TRUE(page().Call("NoOp").ok);
        return page().TakeEvents();
    }
    // The usual form of a notice with text: the number 0, then the text.
    static Event WithText(const char* name, const std::string& text) {
        return Event(name, {Value::Int32(0), Value::String(text)});
    }
    // The form for a payload with a "GR" member: the number 2 and no text.
    static Event Group(const char* name) { return Event(name, {Value::Int32(2)}); }

    znTourneyPacketHandler tourney;
    znLFGPacketHandler lfg;
    znCommPacketHandler comm;
    std::unique_ptr<InProcessPage> page_;
};

const char kPayload[] = "{\"id\":7}";
// The same object as the payload, but indented and with a final newline. The page gets the JSON
// parsed and written anew, not the bytes of the packet.
const char kText[] = "{\n   \"id\" : 7\n}\n";
const char kGroup[] = "{\"GR\":\"team\",\"id\":7}";

TEST_F(PacketNoticesInThePage, TourneyPacketsRaiseTheirEvents) {
    Send(tourney, "start", kPayload);
    Send(tourney, "matchplayeradd", kPayload);
    Send(tourney, "boutstart", kPayload);
    Send(tourney, "start", kGroup);
    Send(tourney, "matchplayeradd", kGroup);
    Send(tourney, "boutstart", kGroup);
    // Empty data raises two events, first the group form and then the text form with an empty
    // text.
    Send(tourney, "boutstart", "");
    // A command that the handler does not know raises nothing, so the expected list ends with the
    // pair from the empty packet.
    Send(tourney, "finish", kPayload);
    EXPECT_EQ(Deliver(), (std::vector<Event>{
                             WithText("OnEventTourneyStart", kText),
                             WithText("OnEventMatchCheckin", kText),
                             WithText("OnEventBoutStart", kText),
                             Group("OnEventTourneyStart"),
                             Group("OnEventMatchCheckin"),
                             Group("OnEventBoutStart"),
                             Group("OnEventBoutStart"),
                             WithText("OnEventBoutStart", ""),
                         }));
}

TEST_F(PacketNoticesInThePage, LookForGamePacketsRaiseTheirEvents) {
    Send(lfg, "gamenotification", kPayload);
    Send(lfg, "cancelnotification", kPayload);
    Send(lfg, "gamenotification", kGroup);
    Send(lfg, "cancelnotification", kGroup);
    // Two events again for empty data. As with any text of this event, the empty one comes without
    // a leading number.
    Send(lfg, "cancelnotification", "");
    EXPECT_EQ(Deliver(), (std::vector<Event>{
                             WithText("OnLFGNotify", kText),
                             Event("OnLFGCancel", {Value::String(kText)}),  // the text alone
                             Group("OnLFGNotify"),
                             Group("OnLFGCancel"),
                             Group("OnLFGCancel"),
                             Event("OnLFGCancel", {Value::String("")}),
                         }));
}

TEST_F(PacketNoticesInThePage, CommPacketsRaiseTheirEvents) {
    Send(comm, "sendmessage", kPayload);
    // The value of "GR" does not matter, only that it is there: true works like the string in the
    // other tests. This event's group form carries a single space as its text.
    Send(comm, "sendmessage", "{\"GR\":true}");
    // Commands are matched by case, so this adds no event; otherwise the payload's text would
    // appear twice in the list.
    Send(comm, "SENDMESSAGE", kPayload);
    // Data that is not JSON is treated like empty data elsewhere: the group form, then an empty
    // text.
    Send(comm, "sendmessage", "not json");
    EXPECT_EQ(Deliver(), (std::vector<Event>{
                             WithText("OnCommNotice", kText),
                             Event("OnCommNotice", {Value::Int32(2), Value::String(" ")}),
                             Event("OnCommNotice", {Value::Int32(2), Value::String(" ")}),
                             WithText("OnCommNotice", ""),
                         }));
}

// Three handlers post to the same instance, and the events must come in the order the packets were
// sent, not grouped by handler.
TEST_F(PacketNoticesInThePage, NoticesOfAllThreeKeepTheOrderOfTheirPackets) {
    Send(comm, "sendmessage", kPayload);
    Send(tourney, "boutstart", kGroup);
    Send(lfg, "gamenotification", kPayload);
    EXPECT_EQ(Deliver(), (std::vector<Event>{WithText("OnCommNotice", kText), Group("OnEventBoutStart"),
                                             WithText("OnLFGNotify", kText)}));
}

}  // namespace
