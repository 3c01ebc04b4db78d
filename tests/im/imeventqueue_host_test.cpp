// IM events as the page receives them in the test host: one page event per
// notification with its argument, and bursts from the worker's side that the browser
// thread drains meanwhile, none lost, none twice, in order.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../plugin/plugintest.h"
#include "im/imeventqueue.h"

namespace {

using gloox::JID;
using gloox::PrivacyItem;
using testhost::Event;
using testhost::Value;

class IMEventsInThePage : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        page_.reset(new InProcessPage());
        for (const std::string& name : testhost::AllPageEvents()) page().Define(name);
        queue().Wire(0, page_->instance, PostPluginMessage);
    }
    void TearDown() override {
        page_.reset();
        BrowserMemoryTest::TearDown();
    }
    testhost::Page& page() { return page_->page; }
    IMEventQueue& queue() { return page_->instance->IMEvents(); }
    std::vector<Event> Deliver() {
        EXPECT_TRUE(page().Call("NoOp").ok);
        return page().TakeEvents();
    }
    static Event Text(const char* name, const std::string& text) { return Event(name, {Value::String(text)}); }
    std::unique_ptr<InProcessPage> page_;
};

TEST_F(IMEventsInThePage, EachNotificationRaisesItsEventWithItsArgument) {
    IMEventQueue& q = queue();
    // In listener order, ten at a time so that a single drain shows each group.
    q.OnConnected();
    q.OnDisconnected();
    q.OnRosterFilled();
    q.OnKicked();
    q.OnConnectFail();
    q.OnMessage("ann@im.test", "hi");
    q.OnPresence("bob@im.test", 2, "");
    q.OnSubscribeRequest(JID("cy@im.test/r"), "me");
    q.OnItemAdded(JID("d@im.test"));
    q.OnItemRemoved(JID("d@im.test"));
    EXPECT_EQ(Deliver(), (std::vector<Event>{
                             Event("IM_OnConnected"),
                             Event("IM_OnDisconnected"),
                             Event("IM_OnRosterFilled"),
                             Event("IM_OnKicked"),
                             Event("IM_OnConnectFail"),
                             Text("IM_OnMessage", "{\"what\":\"hi\",\"who\":\"ann@im.test\"}\n"),
                             Text("IM_OnPresence", "{\"presence\":2,\"status\":\"\",\"who\":\"bob@im.test\"}\n"),
                             Text("IM_OnSubscribeRequest", "{\"jid\":\"cy@im.test\",\"msg\":\"me\"}\n"),
                             Text("IM_OnItemAdded", "{\"jid\":\"d@im.test\"}\n"),
                             Text("IM_OnItemRemoved", "{\"jid\":\"d@im.test\"}\n"),
                         }));
    q.OnItemSubscribed(JID("e@im.test"), 4);
    q.OnItemUnsubscribed(JID("e@im.test"));
    q.OnItemUpdated(JID("e@im.test"), 8);
    q.OnSelfPresence(1, "");
    q.OnPrivacyNames("", "", {"a"});
    q.OnPrivacyList("a", {PrivacyItem(PrivacyItem::TypeJid, PrivacyItem::ActionDeny, 1, "x@im.test")});
    q.OnPrivacyChanged("");  // an empty text still gives the argument
    q.OnPrivacyResult("id1", 0);
    EXPECT_EQ(Deliver(), (std::vector<Event>{
                             Text("IM_OnItemSubscribed", "{\"jid\":\"e@im.test\",\"subscription\":4}\n"),
                             Text("IM_OnItemUnsubscribed", "{\"jid\":\"e@im.test\"}\n"),
                             Text("IM_OnItemUpdated", "{\"jid\":\"e@im.test\",\"subscription\":8}\n"),
                             Text("IM_OnSelfPresence", "{\"presence\":1,\"status\":\"\"}\n"),
                             Text("IM_OnPrivacyNames", "{\"active\":\"\",\"default\":\"\",\"names\":[\"a\"]}\n"),
                             Text("IM_OnPrivacyList",
                                  "{\"items\":[{\"action\":\"deny\",\"packet\":1,\"type\":\"jid\",\"value\":\"x@im."
                                  "test\"}],\"name\":\"a\"}\n"),
                             Text("IM_OnPrivacyChanged", ""),
                             Text("IM_OnPrivacyResult", "{\"id\":\"id1\",\"result\":0}\n"),
                         }));
    EXPECT_TRUE(Deliver().empty());  // the messages left over find the queue empty
}

TEST_F(IMEventsInThePage, ALoginBurstReachesThePageWhole) {
    // Fifty contacts online before the page's next call: all fifty, in order.
    for (int i = 0; i < 50; ++i) queue().OnPresence("c" + std::to_string(i) + "@im.test", 1, "");
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(events[i], Text("IM_OnPresence",
                                  "{\"presence\":1,\"status\":\"\",\"who\":\"c" + std::to_string(i) + "@im.test\"}\n"));
}

// The bodies of the "IM_OnMessage" events, which the bursts number 0, 1, 2, ...
std::vector<int> Numbers(const std::vector<Event>& events) {
    std::vector<int> numbers;
    for (const Event& e : events) {
        EXPECT_EQ(e.name, "IM_OnMessage");
        if (e.args.size() != 1) continue;
        const std::string& text = e.args[0].text;
        numbers.push_back(std::stoi(text.substr(text.find("\"what\":\"") + 8)));
    }
    return numbers;
}

TEST_F(IMEventsInThePage, ABurstFromTheWorkerWhileThePageDrainsLosesNothing) {
    constexpr int total = 1000;
    for (bool handlerCallsBack : {false, true}) {
        SCOPED_TRACE(handlerCallsBack ? "the page's handler calls a script method" : "plain handler");
        // A handler's script call drains inside the drain; it must not raise later
        // events before the rest of the batch.
        if (handlerCallsBack) page().OnEvent("IM_OnMessage", [&](const Event&) { page().Call("NoOp"); });
        std::atomic<bool> done{false};
        std::thread worker([&] {
            for (int i = 0; i < total; ++i) queue().OnMessage("w@im.test", std::to_string(i));
            done = true;
        });
        std::vector<Event> events;
        while (!done) {
            const std::vector<Event> more = Deliver();
            events.insert(events.end(), more.begin(), more.end());
        }
        worker.join();
        for (std::vector<Event> more = Deliver(); !more.empty(); more = Deliver())
            events.insert(events.end(), more.begin(), more.end());
        const std::vector<int> numbers = Numbers(events);
        ASSERT_EQ(numbers.size(), static_cast<size_t>(total));
        for (int i = 0; i < total; ++i) ASSERT_EQ(numbers[i], i);
        EXPECT_EQ(queue().Dropped(), 0u);
    }
}

TEST_F(IMEventsInThePage, EventsStoredWhileTheDrainRaisesComeAfterItsBatchOnce) {
    // As when a page's IM call makes the library report at once, on the browser thread.
    int stored = 0;
    page().OnEvent("IM_OnMessage", [&](const Event&) {
        if (stored < 3) queue().OnMessage("b@im.test", std::to_string(100 + stored++));
        page().Call("NoOp");
    });
    for (int i = 0; i < 3; ++i) queue().OnMessage("b@im.test", std::to_string(i));
    EXPECT_EQ(Numbers(Deliver()), (std::vector<int>{0, 1, 2, 100, 101, 102}));
    EXPECT_TRUE(Deliver().empty());
}

}  // namespace
