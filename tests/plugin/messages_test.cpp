// Messages posted to an instance and the page events the next script call raises.
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deadlockwatchdog.h"
#include "plugin/errorcodes.h"
#include "plugin/linux/pluginthreadprocs_local.h"
#include "plugin/pluginmessages.h"
#include "plugintest.h"
#include "waitfor.h"

namespace {

using testhost::Event;
using testhost::Value;

// Makes a message text with new[] and hands over its address. Ownership goes with the message, so
// a test must not free the text itself, even when the post is dropped. Memory from new[] and from
// malloc must be released differently, which is why MallocText is a separate helper.
uint64_t ArrayText(const char* text) {
    char* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return reinterpret_cast<uintptr_t>(copy);
}

// Used for the binding texts, which are released with free() and therefore have to come from
// malloc, as strdup's copies do.
uint64_t MallocText(const char* text) { return reinterpret_cast<uintptr_t>(strdup(text)); }

// The game core's setting-change record: 48 bytes, three fields read.
uint64_t CvarRecord(const char* name, const char* value, int32_t number) {
    // calloc leaves the bytes that no field uses at zero. The number goes to offset 8, the name
    // pointer to 32 and the value pointer to 40, so the last field ends exactly at byte 48. The
    // record and its two strings are three separate allocations.
    unsigned char* record = static_cast<unsigned char*>(std::calloc(1, 48));
    char* n = strdup(name);
    char* v = strdup(value);
    std::memcpy(record + 8, &number, 4);
    std::memcpy(record + 32, &n, 8);
    std::memcpy(record + 40, &v, 8);
    return reinterpret_cast<uintptr_t>(record);
}

// Tests post with Post, which only queues for most codes, and then call Deliver, whose script call
// makes the instance drain its queue. The page records the events raised, and Deliver returns them
// in order.
class Messages : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        page_.reset(new InProcessPage());
        // Defines the page's event functions up front, so a delivery fails only in a test that
        // undefines one on purpose.
        for (const std::string& name : testhost::AllPageEvents()) page().Define(name);
    }
    void TearDown() override {
        // The page is destroyed before the base class's TearDown, the reverse of the order in
        // SetUp.
        page_.reset();
        BrowserMemoryTest::TearDown();
    }
    testhost::Page& page() { return page_->page; }
    znTessaroNP* instance() { return page_->instance; }
    void Post(int32_t code, uint64_t a, uint64_t b) { PostPluginMessage(instance(), code, a, b); }
    std::vector<Event> Deliver() {
        // NoOp is called only because a script call delivers the waiting messages first. This is
        // an EXPECT because an ASSERT needs a function that returns void.
        EXPECT_TRUE(page().Call("NoOp").ok);
        return page().TakeEvents();
    }
    // As "SetSession" wires the instance's IM event queue.
    IMEventQueue& WiredIMEvents() {
        instance()->IMEvents().Wire(0, instance(), PostPluginMessage);
        return instance()->IMEvents();
    }
    // The queue as a download run leaves it when the page stops calling: one file's
    // start, then its progress, one message per pass.
    void FillWithProgress() {
        Post(PLUGIN_MSG_XFER_STARTED, ArrayText("basekr/data01.kpk"), FILE_SIZE);
        // Starts at 1 because the start message already holds the first slot. With 1024 slots that
        // gives 1023 updates, from 1000 to 1023000, and the queue is exactly full.
        for (int i = 1; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i)
            Post(PLUGIN_MSG_XFER_UPDATE, 0, static_cast<uint64_t>(i) * 1000);
    }
    void FillWith(int32_t code, uint64_t b = 0) {
        for (int i = 0; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i) Post(code, 0, b);
    }
    static constexpr uint64_t FILE_SIZE = 1u << 30;
    std::unique_ptr<InProcessPage> page_;
};

Event Progress(double bytes) { return Event("OnFileXferUpdate", {Value::Double(bytes)}); }

// Each row gives a code, makers for its two words, and the events expected. The words are made by
// functions so that a text is allocated only when its row is posted and its ownership passes on at
// once. An empty event list means the message must be consumed silently.
TEST_F(Messages, EachCodeRaisesItsPageEvent) {
    struct Case {
        const char* what;
        int32_t code;
        std::function<uint64_t()> a, b;
        std::vector<Event> events;
    };
    // Wraps a plain number as a maker, so that rows with numbers and rows with allocated texts
    // have the same shape.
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
        // Delivers after each post, so events cannot mix between rows and a failure names its own
        // row.
        EXPECT_EQ(Deliver(), c.events) << c.what;
    }
}

// Only the low 32 bits of the first word count: 0xFFFFFFFF00000005 must read as 5, and 0x100000001
// as kind 1. Reading all 64 bits would match no known kind in the second case.
TEST_F(Messages, TheLowWordIsASignedKindOrCode) {
    Post(PLUGIN_MSG_DOWNLOAD_ERROR, 0xFFFFFFFF00000005ull, 0);
    Post(PLUGIN_MSG_LFG, 0x100000001ull, 1);  // kind 1 in the low 32 bits
    EXPECT_EQ(Deliver(), (std::vector<Event>{Event("OnDownloadError", {Value::Int32(5)}),
                                             Event("OnLFGNotify", {Value::Int32(2)})}));
}

// A global, because the message carries a plain function address and one number, which leaves no
// room for captured state.
int g_callArgument = 0;
void RecordCall(uint64_t argument) { g_callArgument = static_cast<int>(argument); }

TEST_F(Messages, ACallMessageRunsOnTheBrowserThread) {
    g_callArgument = 0;
    Post(PLUGIN_MSG_CALL, reinterpret_cast<uintptr_t>(&RecordCall), 42);
    // Posting must not run the function; it runs only in the drain that the next script call
    // starts.
    EXPECT_EQ(g_callArgument, 0);
    Deliver();
    EXPECT_EQ(g_callArgument, 42);
}

// A message whose page function is missing is reported once on standard error and then taken off
// the queue. If it stayed, it would block the messages behind it or be reported again by the next
// call.
TEST_F(Messages, AnUndeliverableEventIsReportedAndConsumed) {
    page().Undefine("OnHeartbeat");
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_XFER_STARTED, ArrayText("f"), 1);  // its text is freed all the same
    // Undefined after the post and before the drain, which shows that the page function is looked
    // up at delivery time.
    page().Undefine("OnFileXferStarted");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Event Failure : OnHeartbeat\nEvent Failure : OnHeartbeat\nEvent Failure : OnFileXferStarted\n");
}

// The drain comes before the method lookup, so even a call that fails has delivered the waiting
// messages.
TEST_F(Messages, AnUnknownMethodStillDeliversFirst) {
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    EXPECT_FALSE(page().Call("NoSuchMethod").ok);
    EXPECT_EQ(page().EventNames(), std::vector<std::string>{"OnHeartbeat"});
}

// Posts texts "0" to "1029" into 1024 slots: the first 1024 stay and the last six are dropped. The
// two posts after them are dropped as well, and cover the texts and the record that came from
// malloc.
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

// Input events and game exits posted to a full queue wait beside it instead of being dropped. A
// message posted later, once a slot is free, must not overtake them, or the page would see events
// out of order.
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
    // The 1024 heartbeats that fitted, the two held-back messages and the one posted during the
    // drain. The heartbeat posted to the full queue is missing from the count.
    ASSERT_EQ(tail.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE + 3));
    const std::vector<std::string> last(tail.end() - 3, tail.end());
    EXPECT_EQ(last, (std::vector<std::string>{"OnInputEvent", "OnGameExit", "OnVidRestart"}));
}

// Each case fills the queue with a transfer's progress, then posts something the page must not
// miss. The check is that the outcome arrives after the queued progress and that the queue's own
// part keeps its size.
TEST_F(Messages, OutcomesReachAPageThatStayedAwayDuringARun) {
    IMEventQueue& im = WiredIMEvents();
    const Event downloadError("OnDownloadError", {Value::Int32(PLUGIN_ERR_FILE_DOWNLOAD)});
    const Event imMessage("IM_OnMessage", {Value::String("{\"what\":\"hi\"}\n")});
    const Event gameExit("OnGameExit", {Value::Int32(0)});
    const Event inputEvent("OnInputEvent", {Value::String(KeyCodeName(65))});
    struct Case {
        const char* what;
        std::function<void()> post;
        std::vector<Event> tail;
    };
    const Case cases[] = {
        {"the run's error", [&] { Post(PLUGIN_MSG_DOWNLOAD_ERROR, PLUGIN_ERR_FILE_DOWNLOAD, 0); }, {downloadError}},
        {"an IM event", [&] { im.StoreEvent(2, "{\"what\":\"hi\"}\n"); }, {imMessage}},
        {"a game exit", [&] { Post(PLUGIN_MSG_GAME_EXIT, 0, 0); }, {gameExit}},
        {"an input event", [&] { Post(PLUGIN_MSG_INPUT_EVENT, 0, 65); }, {inputEvent}},
        {"all of them",
         [&] {
             // The codes are mixed on purpose: held-back messages must come out in the order of
             // their posts, not grouped by code.
             Post(PLUGIN_MSG_INPUT_EVENT, 0, 65);
             im.StoreEvent(2, "{\"what\":\"hi\"}\n");
             Post(PLUGIN_MSG_GAME_EXIT, 0, 0);
             Post(PLUGIN_MSG_DOWNLOAD_ERROR, PLUGIN_ERR_FILE_DOWNLOAD, 0);
         },
         {inputEvent, imMessage, gameExit, downloadError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillWithProgress();
        // Finds the queue full and replaces the value in the newest waiting update, so slot 1023
        // later reports 5000000 where 1023000 was queued, and no message is added.
        Post(PLUGIN_MSG_XFER_UPDATE, 0, 5000000);
        Post(PLUGIN_MSG_XFER_DONE, 0, 0);  // dropped: not an outcome
        c.post();
        const std::vector<Event> events = Deliver();
        // Checked before the indexing and the iterator arithmetic below, which would run past the
        // end of a shorter list.
        ASSERT_EQ(events.size(), PLUGIN_MESSAGE_QUEUE_SIZE + c.tail.size());
        EXPECT_EQ(events[PLUGIN_MESSAGE_QUEUE_SIZE - 1], Progress(5000000));
        EXPECT_EQ(std::vector<Event>(events.begin() + PLUGIN_MESSAGE_QUEUE_SIZE, events.end()), c.tail);
    }
}

// Ten thousand late updates end as one value in the last slot, 2010000. Once another file's start
// has been posted, even though it was dropped, an update belongs to that file and must not change
// the first file's progress.
TEST_F(Messages, ProgressThatFindsTheQueueFullFoldsIntoTheNewestOfItsFile) {
    FillWithProgress();
    // However long the page stays away, the run's progress takes no more room.
    for (int i = 1; i <= 10000; ++i) Post(PLUGIN_MSG_XFER_UPDATE, 0, static_cast<uint64_t>(2000000 + i));
    Post(PLUGIN_MSG_XFER_DONE, 0, 0);
    Post(PLUGIN_MSG_XFER_STARTED, ArrayText("basekr/data02.kpk"), 9);  // dropped, its text freed
    Post(PLUGIN_MSG_XFER_UPDATE, 0, 7);                                // the next file's: never the first file's
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE));
    EXPECT_EQ(events.front(),
              Event("OnFileXferStarted", {Value::String("basekr/data01.kpk"), Value::Double(FILE_SIZE)}));
    // The slot before the newest keeps its own value, 1022 times 1000: folding touches only the
    // newest update.
    EXPECT_EQ(events[PLUGIN_MESSAGE_QUEUE_SIZE - 2], Progress(1022000));
    EXPECT_EQ(events.back(), Progress(2010000));
}

// The queue holds one update and 1023 restarts, with a game exit beside it. Taking the update
// frees a slot, which the exit then fills, so the handler's post again meets a full queue. With no
// update left to fold into, it must be dropped, leaving 1025 events.
TEST_F(Messages, ProgressAlreadyTakenByTheDrainTakesNoMerge) {
    Post(PLUGIN_MSG_XFER_UPDATE, 0, 1);
    for (int i = 1; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i) Post(PLUGIN_MSG_VID_RESTART, 0, 0);
    Post(PLUGIN_MSG_GAME_EXIT, 0, 0);  // waits beside, so the queue is full again once the first is taken
    bool posted = false;
    page().OnEvent("OnFileXferUpdate", [&](const Event&) {
        // Keeps the handler from posting again if its update were delivered after all, which would
        // otherwise go on without end.
        if (posted) return;
        posted = true;
        Post(PLUGIN_MSG_XFER_UPDATE, 0, 2);  // nothing of its file waits: dropped, and no other message changed
    });
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE + 1));
    EXPECT_EQ(events.front(), Progress(1));
    for (int i = 1; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i) ASSERT_EQ(events[i], Event("OnVidRestart")) << i;
    EXPECT_EQ(events.back(), Event("OnGameExit", {Value::Int32(0)}));
}

// Once the queue is full, each held-back code has a limited number of places of its own, so fifty
// exits or fifty errors cannot use up the room of the single input event posted after them.
TEST_F(Messages, AFloodOfOneKeptKindNeverCrowdsOutAnother) {
    IMEventQueue& im = WiredIMEvents();
    FillWith(PLUGIN_MSG_HEARTBEAT);
    for (int i = 0; i < 50; ++i) Post(PLUGIN_MSG_GAME_EXIT, 0, 0);
    for (int i = 0; i < 50; ++i) Post(PLUGIN_MSG_DOWNLOAD_ERROR, static_cast<uint64_t>(i), 0);
    // Fills the IM event queue itself. The events live there, and the message queue carries only a
    // notice that some are waiting, so the fifty extra notices posted next add no events.
    for (int i = 0; i < IM_EVENT_QUEUE_SIZE; ++i) im.StoreEvent(2, std::to_string(i));
    for (int i = 0; i < 50; ++i) Post(PLUGIN_MSG_IM_EVENTS, 0, 0);
    Post(PLUGIN_MSG_INPUT_EVENT, 0, 65);
    // Raises no page event, as the table of codes above shows, so the expected list has no entry
    // for it.
    Post(PLUGIN_MSG_BUGREPORT_DONE, 0, 200);

    std::vector<Event> events = Deliver();
    // The loop and the erase below need at least a full queue's worth of events to stay within the
    // vector.
    ASSERT_GE(events.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE));
    for (int i = 0; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i) ASSERT_EQ(events[i], Event("OnHeartbeat")) << i;
    events.erase(events.begin(), events.begin() + PLUGIN_MESSAGE_QUEUE_SIZE);
    // Each flooding kind keeps its own few places; its later posts take over its newest.
    std::vector<Event> expected;
    const int places = PluginMessageQueue::HELD_BACK_PER_CODE;
    for (int i = 0; i < places; ++i) expected.push_back(Event("OnGameExit", {Value::Int32(0)}));
    // The first errors keep their places and each later one overwrites the last place. With four
    // places, for example, codes 0, 1, 2 and 49 would remain.
    for (int i = 0; i < places; ++i)
        expected.push_back(Event("OnDownloadError", {Value::Int32(i < places - 1 ? i : 49)}));
    for (int i = 0; i < IM_EVENT_QUEUE_SIZE; ++i)
        expected.push_back(Event("IM_OnMessage", {Value::String(std::to_string(i))}));
    expected.push_back(Event("OnInputEvent", {Value::String(KeyCodeName(65))}));
    EXPECT_EQ(events, expected);
}

// The first event's notice takes one slot and 1023 heartbeats take the rest. The second and third
// events find the queue full, but the notice already waiting empties the whole IM queue when it is
// delivered, so three IM events come out ahead of the heartbeats.
TEST_F(Messages, OneWaitingIMNoticeAnswersForEveryEventStoredBehindAFullQueue) {
    IMEventQueue& im = WiredIMEvents();
    im.StoreEvent(2, "first");
    for (int i = 1; i < PLUGIN_MESSAGE_QUEUE_SIZE; ++i) Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    im.StoreEvent(2, "second");  // its notice finds the first one waiting
    im.StoreEvent(3, "third");
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), static_cast<size_t>(PLUGIN_MESSAGE_QUEUE_SIZE + 2));
    EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + 3),
              (std::vector<Event>{Event("IM_OnMessage", {Value::String("first")}),
                                  Event("IM_OnMessage", {Value::String("second")}),
                                  Event("IM_OnPresence", {Value::String("third")})}));
    // With room again every event posts its own notice.
    im.StoreEvent(2, "fourth");
    EXPECT_EQ(Deliver(), std::vector<Event>{Event("IM_OnMessage", {Value::String("fourth")})});
}

TEST_F(Messages, APageHandlerMayWaitForAThreadThatPosts) {
    // No page event runs while the message queue's or the IM event queue's mutex is held:
    // a handler that waits for a thread which needs one of them would never return.
    IMEventQueue& im = WiredIMEvents();
    // Combines each way of raising a page event with each action of another thread, so a mutex
    // held during just one kind of delivery still shows.
    struct Raise {
        const char* event;
        std::function<void()> post;
    };
    const Raise raises[] = {
        {"OnHeartbeat", [&] { Post(PLUGIN_MSG_HEARTBEAT, 0, 0); }},
        {"IM_OnMessage", [&] { im.StoreEvent(2, "m"); }},
        {"OnDownloadGroup", [&] { Post(PLUGIN_MSG_DOWNLOAD_GROUP, 0, 0); }},  // runs under the worker's mutex
    };
    // Outlives the threads that ask for a command, which write their answer here before they are
    // joined.
    char command[16];
    struct Action {
        const char* what;
        std::function<void()> run;
        std::vector<Event> raises;  // later in the same drain
    };
    const Action actions[] = {
        {"posts a message", [&] { Post(PLUGIN_MSG_VID_RESTART, 0, 0); }, {Event("OnVidRestart")}},
        {"stores an IM event", [&] { im.StoreEvent(17, ""); }, {Event("IM_OnRosterFilled")}},
        {"asks for a game command",
         [&] { Post(PLUGIN_MSG_GET_COMMAND, reinterpret_cast<uintptr_t>(command), sizeof command); },
         {}},
    };
    for (const Raise& raise : raises) {
        for (const Action& action : actions) {
            const std::string what = std::string(raise.event) + " waits for a thread that " + action.what;
            SCOPED_TRACE(what);
            DeadlockWatchdog watchdog(what);
            int waited = 0;
            page().OnEvent(raise.event, [&](const Event&) {
                // Blocks the browser thread inside the page handler until the other thread has
                // finished. If the drain still held a mutex that thread needs, neither could go
                // on.
                std::thread(action.run).join();
                ++waited;
            });
            raise.post();
            const std::vector<Event> events = Deliver();
            // Without this count the test would also pass if the handler had not run at all.
            EXPECT_EQ(waited, 1);
            ASSERT_EQ(events.size(), 1 + action.raises.size());
            EXPECT_EQ(events[0].name, raise.event);
            EXPECT_EQ(std::vector<Event>(events.begin() + 1, events.end()), action.raises);
            // Replaces the handler before the next round, because the old one refers to locals of
            // this iteration that are about to go out of scope.
            page().OnEvent(raise.event, [](const Event&) {});
        }
    }
}

// Uses three threads: one announces a group and ends, the browser thread delivers it, and a third,
// started in the handler, tries the mutexes. The worker's mutex must be taken during the handler,
// while the two queues must stay open to other threads.
TEST_F(Messages, OnDownloadGroupHoldsTheWorkersMutexAndNoQueueMutex) {
    IMEventQueue& im = WiredIMEvents();
    znPluginThread* worker = instance()->PluginThread();
    DeadlockWatchdog watchdog("OnDownloadGroup and the worker's mutex");
    // A pass announces the group under the worker's mutex.
    std::thread([&] {
        znScopedLock hold(worker->Mutex());
        worker->OnDownloadGroup(3, 7, 99.0);
    }).join();
    bool workerHeld = false;
    page().OnEvent("OnDownloadGroup", [&](const Event&) {
        std::thread([&] {
            // The worker's next pass waits for the page's handler ...
            workerHeld = !worker->Mutex().Lock(false);
            if (!workerHeld) worker->Mutex().Unlock();
            // ... while posting and storing IM events, which take the queues' mutexes, go on.
            Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
            im.StoreEvent(0, "");
        }).join();
        // The page's own calls take the worker's mutex again, and the nested drain delivers
        // the IM event under it: the lock order's direction.
        EXPECT_TRUE(page().Call("StopDownloads").ok);
        EXPECT_TRUE(page().Call("IM_GetPrivacyListNames").ok);
    });
    // The group's event is recorded before its handler runs, and the page calls in the handler
    // then deliver the heartbeat and the IM event through a nested drain.
    EXPECT_EQ(Deliver(),
              (std::vector<Event>{Event("OnDownloadGroup", {Value::Int32(3), Value::Int32(7), Value::Double(99)}),
                                  Event("OnHeartbeat"), Event("IM_OnConnected")}));
    EXPECT_TRUE(workerHeld);
    // Released with the handler's end: the loop goes on.
    const uint32_t passes = worker->PassCount();
    // Waits for two more passes because the count may have been read in the middle of one; the
    // step from the first to the second spans a whole pass.
    EXPECT_TRUE(WaitFor([&] { return worker->PassCount() >= passes + 2; }));
}

// Two promises fix the order: the pass takes the worker's mutex, the drain begins, and only then
// does the pass post. The browser thread meanwhile needs the worker's mutex for its second
// message, so the post must be able to go through while the drain waits.
TEST_F(Messages, APassThatPostsWhileThePageWaitsForTheWorkersMutexGoesOn) {
    znPluginThread* worker = instance()->PluginThread();
    DeadlockWatchdog watchdog("a pass posting while the page waits for the worker's mutex");
    std::promise<void> passHolds, drainRuns;
    std::thread pass([&] {
        znScopedLock hold(worker->Mutex());
        passHolds.set_value();
        drainRuns.get_future().wait();
        // Time for the browser thread to reach the worker's mutex: a drain that held the
        // message queue's mutex there would leave this post waiting for ever. The test
        // passes without the pause too; the pause only makes a wrong order show.
        usleep(50000);
        worker->OnDownloadGroup(4, 2, 10.0);
    });
    // Nothing is posted or drained before the other thread owns the mutex; otherwise the drain
    // could finish first and test nothing.
    passHolds.get_future().wait();
    Post(PLUGIN_MSG_HEARTBEAT, 0, 0);
    Post(PLUGIN_MSG_DOWNLOAD_GROUP, 0, 0);  // an earlier announcement, delivered once the pass ends
    // Runs once, for the single heartbeat posted. A second set_value on the same promise would
    // throw.
    page().OnEvent("OnHeartbeat", [&](const Event&) { drainRuns.set_value(); });
    const Event group("OnDownloadGroup", {Value::Int32(4), Value::Int32(2), Value::Double(10)});
    // Both group events carry 4, 2 and 10, although the first message was posted before those
    // values were set: the message has no values of its own, and they are read at delivery.
    EXPECT_EQ(Deliver(), (std::vector<Event>{Event("OnHeartbeat"), group, group}));
    pass.join();
}

// The heartbeat is taken off the queue before its handler runs, so the nested call goes on with
// the restart and the error it posts. "heartbeat ends" comes last because the outer handler
// resumes only when the nested drain is done.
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

// The kind number selects the page function: 0, 13 and 17 reach different ones, and a kind without
// text passes no argument. Kind 18 raises nothing but must still leave the queue, which the count
// of 0 confirms.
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
            // Puts the thread and the position into one number: thread 2's fifth post is 2004.
            // With 300 posts per thread the ranges of 1000 cannot overlap.
            for (int i = 0; i < perThread; ++i) Post(PLUGIN_MSG_DOWNLOAD_ERROR, static_cast<uint64_t>(t * 1000 + i), 0);
        });
    for (std::thread& p : posters) p.join();
    const std::vector<Event> events = Deliver();
    ASSERT_EQ(events.size(), static_cast<size_t>(threads * perThread));
    int next[threads] = {0, 0, 0};
    for (const Event& e : events) {
        const int code = e.args[0].int32;
        // Dividing by 1000 gives the thread and the remainder its position. Posts of different
        // threads may interleave freely, but each thread's own positions must rise by one without
        // a gap.
        EXPECT_EQ(code % 1000, next[code / 1000]++);
    }
}

TEST_F(Messages, ThreePostsFromThreeThreadsArriveInPostOrder) {
    // Each thread is joined before the next one starts, so the order of the posts is fixed and the
    // arrival order can be checked exactly.
    for (int code : {6, 7, 8}) std::thread([&] { Post(PLUGIN_MSG_DOWNLOAD_ERROR, code, 0); }).join();
    EXPECT_EQ(Deliver(), (std::vector<Event>{Event("OnDownloadError", {Value::Int32(6)}),
                                             Event("OnDownloadError", {Value::Int32(7)}),
                                             Event("OnDownloadError", {Value::Int32(8)})}));
}

// The total stays below the queue's 1024 slots, so even if the browser thread drains nothing until
// the end, no update is dropped or folded into another and each must be seen once.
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
    // Messages posted after the loop's last drain but before the flag was seen are still waiting;
    // this call collects them once the poster has ended.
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

// The 40-character command is cut to 15 characters and a terminator. The part cut off is lost, not
// kept for the next request: the count falls to 1 and "second" follows.
TEST(GameCommands, ARequestGetsTheFrontCommandCutToItsBuffer) {
    GameCommandQueue q;
    const std::string forty(40, 'x');
    q.Append(forty.c_str());
    q.Append("second");
    char buf[16];
    // Fills the buffer with a visible character, so that a missing terminator would show.
    std::memset(buf, 'Z', sizeof buf);
    q.TakeFront(buf, sizeof buf, false);
    EXPECT_EQ(std::string(buf), forty.substr(0, 15));
    EXPECT_EQ(q.Count(), 1);
    char big[32];
    std::memset(big, 'Z', sizeof big);
    q.TakeFront(big, sizeof big, false);
    EXPECT_STREQ(big, "second");
    // Starts at index 6, the terminator right after "second", and runs to the buffer's last byte.
    for (size_t i = 6; i < sizeof big; ++i) EXPECT_EQ(big[i], 0) << i;  // rest zero-filled
}

// Appending an empty text succeeds but adds nothing to the count. The long one is cut when it is
// stored: the buffer has room for all 2000 characters, yet only 1023 come back.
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

// The last argument says whether a quit is wanted. The answer "quit" uses nothing up, so it
// repeats for as long as the request stands, and it is cut like a command: three bytes hold "qu"
// and the terminator.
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

// Unlike the queued codes, this request writes its answer into the caller's buffer before the post
// returns, so the buffer can be read after the join without any script call.
TEST_F(Messages, TheCommandRequestIsAnsweredOnTheCallersThread) {
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    std::thread core([&] { Post(PLUGIN_MSG_GET_COMMAND, reinterpret_cast<uintptr_t>(buf), sizeof buf); });
    core.join();
    EXPECT_STREQ(buf, "");                // no command waits and no game asked to quit
    EXPECT_TRUE(Deliver().empty());       // nothing was queued
    Post(PLUGIN_MSG_GET_COMMAND, 0, 16);  // no buffer: nothing is written
}

// One thread appends while the other takes. Appends may be refused when the slots are full, so
// only accepted ones are counted, and each of those must end up either taken or still waiting.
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
            // The quit check answers false, so an empty queue gives an empty text, which the
            // comparison below does not count.
            queue.AnswerCommandRequest(buf, sizeof buf, [] { return false; });
            if (std::strcmp(buf, "cmd") == 0) ++got;
        }
    });
    page.join();
    core.join();
    // Compared after both joins, when no thread changes the counters or the queue. A lost command
    // would make the left side smaller, and one handed out twice would make it larger.
    EXPECT_EQ(got + queue.CommandCount(), queued);
}

}  // namespace
