// Messages posted to an instance and the page events the next script call raises.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/pluginmessages.h"
#include "plugintest.h"

namespace {

using testhost::Event;
using testhost::Value;

uint64_t ArrayText(const char* text) {
    char* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return reinterpret_cast<uintptr_t>(copy);
}

uint64_t MallocText(const char* text) { return reinterpret_cast<uintptr_t>(strdup(text)); }

// The game core's setting-change record: 48 bytes, three fields read.
uint64_t CvarRecord(const char* name, const char* value, int32_t number) {
    unsigned char* record = static_cast<unsigned char*>(std::calloc(1, 48));
    char* n = strdup(name);
    char* v = strdup(value);
    std::memcpy(record + 8, &number, 4);
    std::memcpy(record + 32, &n, 8);
    std::memcpy(record + 40, &v, 8);
    return reinterpret_cast<uintptr_t>(record);
}

class Messages : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        page_.reset(new InProcessPage());
        for (const std::string& name : testhost::AllPageEvents()) page().Define(name);
    }
    void TearDown() override {
        page_.reset();
        BrowserMemoryTest::TearDown();
    }
    testhost::Page& page() { return page_->page; }
    znTessaroNP* instance() { return page_->instance; }
    void Post(int32_t code, uint64_t a, uint64_t b) { PostPluginMessage(instance(), code, a, b); }
    std::vector<Event> Deliver() {
        EXPECT_TRUE(page().Call("NoOp").ok);
        return page().TakeEvents();
    }
    std::unique_ptr<InProcessPage> page_;
};

TEST_F(Messages, EachCodeRaisesItsPageEvent) {
    struct Case {
        const char* what;
        int32_t code;
        std::function<uint64_t()> a, b;
        std::vector<Event> events;
    };
    auto word = [](uint64_t w) { return [w] { return w; }; };
    const Case cases[] = {
        {"game exit", PLUGIN_MSG_GAME_EXIT, word(7), word(7), {Event("OnGameExit", {Value::Int32(0)})}},
        {"transfer start, size read unsigned",
         PLUGIN_MSG_XFER_STARTED,
         [] { return ArrayText("basekr/data01.kpk"); },
         word(3000000000u),
         {Event("OnFileXferStarted", {Value::String("basekr/data01.kpk"), Value::Double(3e9)})}},
        {"transfer update",
         PLUGIN_MSG_XFER_UPDATE,
         word(0),
         word(1234567),
         {Event("OnFileXferUpdate", {Value::Double(1234567)})}},
        {"transfer done", PLUGIN_MSG_XFER_DONE, word(0), word(0), {Event("OnFileXferDone", {Value::Int32(0)})}},
        {"bug report done", PLUGIN_MSG_BUGREPORT_DONE, word(0), word(200), {}},
        {"setting changed",
         PLUGIN_MSG_CVAR_CHANGED,
         word(0),
         [] { return CvarRecord("r_mode", "3", -4); },
         {Event("OnCvarChanged", {Value::String("r_mode"), Value::String("3"), Value::Int32(-4)})}},
        {"binding changed",
         PLUGIN_MSG_BIND_CHANGED,
         [] { return MallocText("SPACE"); },
         [] { return MallocText("+jump"); },
         {Event("OnBindChanged", {Value::String("SPACE"), Value::String("+jump")})}},
        {"video restart", PLUGIN_MSG_VID_RESTART, word(0), word(0), {Event("OnVidRestart")}},
        {"video restart flagged", PLUGIN_MSG_VID_RESTART, word(0), word(1), {}},
        {"heartbeat", PLUGIN_MSG_HEARTBEAT, word(0), word(0), {Event("OnHeartbeat")}},
        {"download error",
         PLUGIN_MSG_DOWNLOAD_ERROR,
         word(11),
         word(0),
         {Event("OnDownloadError", {Value::Int32(11)})}},
        {"tourney start text",
         PLUGIN_MSG_TOURNEY_EVENT_TEXT,
         word(1),
         [] { return ArrayText("{\"t\":1}\n"); },
         {Event("OnEventTourneyStart", {Value::Int32(0), Value::String("{\"t\":1}\n")})}},
        {"match check-in text",
         PLUGIN_MSG_TOURNEY_EVENT_TEXT,
         word(2),
         [] { return ArrayText("m"); },
         {Event("OnEventMatchCheckin", {Value::Int32(0), Value::String("m")})}},
        {"bout start text",
         PLUGIN_MSG_TOURNEY_EVENT_TEXT,
         word(3),
         [] { return ArrayText("b"); },
         {Event("OnEventBoutStart", {Value::Int32(0), Value::String("b")})}},
        {"tourney kind 4 text, still freed", PLUGIN_MSG_TOURNEY_EVENT_TEXT, word(4), [] { return ArrayText("x"); }, {}},
        {"tourney group",
         PLUGIN_MSG_TOURNEY_EVENT,
         word(2),
         word(1),
         {Event("OnEventMatchCheckin", {Value::Int32(2)})}},
        {"tourney group kind 0", PLUGIN_MSG_TOURNEY_EVENT, word(0), word(1), {}},
        {"lfg notify text",
         PLUGIN_MSG_LFG_TEXT,
         word(1),
         [] { return ArrayText("{}"); },
         {Event("OnLFGNotify", {Value::Int32(0), Value::String("{}")})}},
        {"lfg cancel text: one argument",
         PLUGIN_MSG_LFG_TEXT,
         word(2),
         [] { return ArrayText("c"); },
         {Event("OnLFGCancel", {Value::String("c")})}},
        {"lfg kind 3 text", PLUGIN_MSG_LFG_TEXT, word(3), [] { return ArrayText("z"); }, {}},
        {"lfg group notify", PLUGIN_MSG_LFG, word(1), word(1), {Event("OnLFGNotify", {Value::Int32(2)})}},
        {"lfg group cancel", PLUGIN_MSG_LFG, word(2), word(1), {Event("OnLFGCancel", {Value::Int32(2)})}},
        {"comm notice text",
         PLUGIN_MSG_COMM_NOTICE_TEXT,
         word(1),
         [] { return ArrayText("n"); },
         {Event("OnCommNotice", {Value::Int32(0), Value::String("n")})}},
        {"comm notice kind 2 text", PLUGIN_MSG_COMM_NOTICE_TEXT, word(2), [] { return ArrayText("n"); }, {}},
        {"comm group notice",
         PLUGIN_MSG_COMM_NOTICE,
         word(1),
         word(1),
         {Event("OnCommNotice", {Value::Int32(2), Value::String(" ")})}},
        {"unknown code", 0x8068, word(1), word(2), {}},
        {"download group of the worker",
         PLUGIN_MSG_DOWNLOAD_GROUP,
         word(0),
         word(0),
         {Event("OnDownloadGroup", {Value::Int32(0), Value::Int32(0), Value::Double(0)})}},
    };
    for (const Case& c : cases) {
        Post(c.code, c.a(), c.b());
        EXPECT_EQ(Deliver(), c.events) << c.what;
    }
}

TEST_F(Messages, TheLowWordIsASignedKindOrCode) {
    Post(PLUGIN_MSG_DOWNLOAD_ERROR, 0xFFFFFFFF00000005ull, 0);
    Post(PLUGIN_MSG_LFG, 0x100000001ull, 1);  // kind 1 in the low 32 bits
    EXPECT_EQ(Deliver(), (std::vector<Event>{Event("OnDownloadError", {Value::Int32(5)}),
                                             Event("OnLFGNotify", {Value::Int32(2)})}));
}

int g_callArgument = 0;
void RecordCall(uint64_t argument) { g_callArgument = static_cast<int>(argument); }

TEST_F(Messages, ACallMessageRunsOnTheBrowserThread) {
    g_callArgument = 0;
    Post(PLUGIN_MSG_CALL, reinterpret_cast<uintptr_t>(&RecordCall), 42);
    EXPECT_EQ(g_callArgument, 0);
    Deliver();
    EXPECT_EQ(g_callArgument, 42);
}

TEST_F(Messages, AnUndeliverableEventIsReportedAndConsumed) {
    page().Undefine("OnHeartbeat");
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_XFER_STARTED, ArrayText("f"), 1);  // its text is freed all the same
    page().Undefine("OnFileXferStarted");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Event Failure : OnHeartbeat\nEvent Failure : OnHeartbeat\nEvent Failure : OnFileXferStarted\n");
}

TEST_F(Messages, AnUnknownMethodStillDeliversFirst) {
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    EXPECT_FALSE(page().Call("NoSuchMethod").ok);
    EXPECT_EQ(page().EventNames(), std::vector<std::string>{"OnHeartbeat"});
}

TEST_F(Messages, AFullQueueDropsAndFreesTheNewest) {
    for (int i = 0; i < PLUGIN_MESSAGE_QUEUE_SIZE + 6; ++i)
        Post(PLUGIN_MSG_XFER_STARTED, ArrayText(std::to_string(i).c_str()), static_cast<uint64_t>(i));
    Post(PLUGIN_MSG_CVAR_CHANGED, 0, CvarRecord("a", "b", 1));  // freed by free(), record and texts
    Post(PLUGIN_MSG_BIND_CHANGED, MallocText("a"), MallocText("b"));
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE));
    EXPECT_EQ(events.front().args[0], Value::String("0"));
    EXPECT_EQ(events.back().args[0], Value::String("1023"));
    // Room again once drained.
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    EXPECT_EQ(Deliver().size(), 1u);
}

TEST_F(Messages, AGameExitOrThreadCompletionOutlivesAFullQueueInPostOrder) {
    for (int i = 0; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i) Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_INPUT_EVENT, 0, 97);
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);  // dropped: the queue is full
    Post(PLUGIN_MSG_GAME_EXIT, 0, 0);
    std::vector<std::string> tail;
    page().OnEvent("OnHeartbeat", [&](const Event&) {
        // The third take leaves the first free slot: a post now must come after the held-back two.
        if (tail.size() == 2) Post(PLUGIN_MSG_VID_RESTART, 0, 0);
        tail.push_back("OnHeartbeat");
    });
    page().OnEvent("OnInputEvent", [&](const Event&) { tail.push_back("OnInputEvent"); });
    page().OnEvent("OnGameExit", [&](const Event&) { tail.push_back("OnGameExit"); });
    page().OnEvent("OnVidRestart", [&](const Event&) { tail.push_back("OnVidRestart"); });
    EXPECT_TRUE(page().Call("NoOp").ok);
    ASSERT_EQ(tail.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE + 3));
    const std::vector<std::string> last(tail.end() - 3, tail.end());
    EXPECT_EQ(last, (std::vector<std::string>{"OnInputEvent", "OnGameExit", "OnVidRestart"}));
}

TEST_F(Messages, HandlersThatCallBackDeliverTheNextMessagesInOrder) {
    // The page's OnHeartbeat calls a method: the nested drain delivers the rest first.
    std::vector<std::string> order;
    page().OnEvent("OnHeartbeat", [&](const Event&) {
        order.push_back("heartbeat begins");
        page().Call("NoOp");
        order.push_back("heartbeat ends");
    });
    page().OnEvent("OnVidRestart", [&](const Event&) {
        order.push_back("vid restart");
        Post(PLUGIN_MSG_DOWNLOAD_ERROR, 6, 0);  // posted by a handler: same drain
    });
    page().OnEvent("OnDownloadError", [&](const Event&) { order.push_back("download error"); });
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_VID_RESTART, 0, 0);
    Deliver();
    EXPECT_EQ(order, (std::vector<std::string>{"heartbeat begins", "vid restart", "download error", "heartbeat ends"}));
}

TEST_F(Messages, IMEventsAreDeliveredByKindInStorageOrder) {
    IMEventQueue& queue = instance()->IMEvents();
    queue.Wire(0, instance(), PostPluginMessage);
    queue.StoreEvent(0, "");
    queue.StoreEvent(2, "{\"what\":\"hi\",\"who\":\"a@b\"}\n");
    queue.StoreEvent(13, "list \"x\"");
    queue.StoreEvent(17, "");
    queue.StoreEvent(18, "beyond the table");
    EXPECT_EQ(Deliver(), (std::vector<Event>{
                             Event("IM_OnConnected"),
                             Event("IM_OnMessage", {Value::String("{\"what\":\"hi\",\"who\":\"a@b\"}\n")}),
                             Event("IM_OnPrivacyChanged", {Value::String("list \"x\"")}), Event("IM_OnRosterFilled")}));
    EXPECT_EQ(queue.Count(), 0);
}

TEST_F(Messages, PostsFromManyThreadsKeepEachThreadsOrder) {
    constexpr int threads = 3;
    constexpr int perThread = 300;  // 900 fits in the queue
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) Post(PLUGIN_MSG_DOWNLOAD_ERROR, static_cast<uint64_t>(t * 1000 + i), 0);
        });
    for (std::thread& p : posters) p.join();
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), static_cast<size_t>(threads * perThread));
    int next[threads] = {0, 0, 0};
    for (const Event& e : events) {
        const int code = e.args[0].int32;
        EXPECT_EQ(code % 1000, next[code / 1000]++);
    }
}

TEST_F(Messages, ThreePostsFromThreeThreadsArriveInPostOrder) {
    for (int code : {6, 7, 8}) std::thread([&] { Post(PLUGIN_MSG_DOWNLOAD_ERROR, code, 0); }).join();
    EXPECT_EQ(Deliver(), (std::vector<Event>{Event("OnDownloadError", {Value::Int32(6)}),
                                             Event("OnDownloadError", {Value::Int32(7)}),
                                             Event("OnDownloadError", {Value::Int32(8)})}));
}

TEST_F(Messages, PostingWhileTheBrowserDrainsLosesNothing) {
    constexpr int total = 1000;  // never fills the queue
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; i < total; ++i) Post(PLUGIN_MSG_XFER_UPDATE, 0, static_cast<uint64_t>(i));
        done = true;
    });
    std::vector<double> seen;
    while (!done)
        for (const Event& e : Deliver()) seen.push_back(e.args[0].number);
    poster.join();
    for (const Event& e : Deliver()) seen.push_back(e.args[0].number);
    ASSERT_EQ(seen.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], i);
}

// ---- the game-command slots and the command request ----

TEST(GameCommands, SixteenWaitAndTheSeventeenthIsDropped) {
    GameCommandQueue q;
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(q.Append(("cmd" + std::to_string(i)).c_str()));
    EXPECT_FALSE(q.Append("cmd16"));
    EXPECT_EQ(q.Count(), 16);
    char buf[64];
    for (int i = 0; i < 16; ++i) {
        q.TakeFront(buf, sizeof buf, false);
        EXPECT_STREQ(buf, ("cmd" + std::to_string(i)).c_str());
    }
    q.TakeFront(buf, sizeof buf, false);
    EXPECT_STREQ(buf, "");
}

TEST(GameCommands, ARequestGetsTheFrontCommandCutToItsBuffer) {
    GameCommandQueue q;
    const std::string forty(40, 'x');
    q.Append(forty.c_str());
    q.Append("second");
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    q.TakeFront(buf, sizeof buf, false);
    EXPECT_EQ(std::string(buf), forty.substr(0, 15));
    EXPECT_EQ(q.Count(), 1);
    char big[32];
    std::memset(big, 'Z', sizeof big);
    q.TakeFront(big, sizeof big, false);
    EXPECT_STREQ(big, "second");
    for (size_t i = 6; i < sizeof big; ++i) EXPECT_EQ(big[i], 0) << i;  // rest zero-filled
}

TEST(GameCommands, LongAndEmptyCommands) {
    GameCommandQueue q;
    EXPECT_TRUE(q.Append(""));  // an empty text leaves its slot empty
    EXPECT_EQ(q.Count(), 0);
    const std::string tooLong(2000, 'y');
    q.Append(tooLong.c_str());
    char buf[2048];
    q.TakeFront(buf, sizeof buf, false);
    EXPECT_EQ(std::string(buf).size(), 1023u);
}

TEST(GameCommands, WithNothingWaitingAQuitRequestAnswersQuitEveryTime) {
    GameCommandQueue q;
    char buf[8];
    q.TakeFront(buf, sizeof buf, false);
    EXPECT_STREQ(buf, "");
    q.TakeFront(buf, sizeof buf, true);
    EXPECT_STREQ(buf, "quit");
    q.TakeFront(buf, sizeof buf, true);
    EXPECT_STREQ(buf, "quit");
    q.Append("say hi");
    q.TakeFront(buf, sizeof buf, true);  // a waiting command goes first
    EXPECT_STREQ(buf, "say hi");
    char tiny[3];
    q.TakeFront(tiny, sizeof tiny, true);
    EXPECT_STREQ(tiny, "qu");
}

TEST_F(Messages, TheCommandRequestIsAnsweredOnTheCallersThread) {
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    std::thread core([&] { Post(PLUGIN_MSG_GET_COMMAND, reinterpret_cast<uintptr_t>(buf), sizeof buf); });
    core.join();
    EXPECT_STREQ(buf, "");                // no command waits and no game asked to quit
    EXPECT_TRUE(Deliver().empty());       // nothing was queued
    Post(PLUGIN_MSG_GET_COMMAND, 0, 16);  // no buffer: nothing is written
}

TEST(PluginMessageQueue, CommandsAndRequestsFromManyThreads) {
    PluginMessageQueue queue;
    std::atomic<int> got{0};
    std::atomic<int> queued{0};
    std::thread page([&] {
        for (int i = 0; i < 200; ++i) queued += queue.AppendCommand("cmd") ? 1 : 0;
    });
    std::thread core([&] {
        char buf[8];
        for (int i = 0; i < 400; ++i) {
            queue.AnswerCommandRequest(buf, sizeof buf, [] { return false; });
            if (std::strcmp(buf, "cmd") == 0) ++got;
        }
    });
    page.join();
    core.join();
    EXPECT_EQ(got + queue.CommandCount(), queued);
}

}  // namespace
