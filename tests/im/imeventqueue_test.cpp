// The queue's storage: ten records announced one message each, the events that wait
// behind full records, the bounds on those, and the wiring that empties it all.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "im/imeventqueue.h"

namespace {

std::vector<int32_t> posted;  // codes, in post order

int RecordPost(znTessaroNP*, int32_t code, uint64_t a, uint64_t b) {
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    posted.push_back(code);
    return 0;
}

class IMEventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        posted.clear();
        queue.Wire(0x1234, nullptr, RecordPost);
    }
    void Message(int i) { queue.OnMessage("a@im.test", std::to_string(i)); }
    // Tabs are escaped to two bytes each, so the text the queue holds is twice the padding.
    static std::string BigBody(int i, size_t padding) { return std::to_string(i) + " " + std::string(padding, '\t'); }
    void BigMessage(int i, size_t padding) { queue.OnMessage("a@im.test", BigBody(i, padding)); }
    // What a drain takes out, as the numbers that begin the bodies of Message() and BigMessage().
    std::vector<std::string> Drain() {
        std::vector<std::string> bodies;
        znScopedLock lock(queue.Mutex());
        for (int32_t i = 0; i < queue.Count(); ++i) {
            const std::string text = queue.EventAt(i).text;
            const size_t begin = text.find("\"what\":\"") + 8;
            bodies.push_back(text.substr(begin, text.find_first_of("\" ", begin) - begin));
        }
        queue.Clear();
        return bodies;
    }
    static std::vector<std::string> Numbers(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
        return out;
    }
    static std::string DropLine(uint64_t dropped) {
        return "IM events: " + std::to_string(dropped) + " dropped, oldest first, while more than " +
               std::to_string(IM_EVENT_BACKLOG_LIMIT) + " events or " + std::to_string(IM_EVENT_BACKLOG_BYTES) +
               " bytes waited for the page\n";
    }
    IMEventQueue queue;
};

TEST_F(IMEventQueueTest, TenRecordsEachAnnouncedOnce) {
    for (int i = 0; i < IM_EVENT_QUEUE_SIZE; ++i) Message(i);
    EXPECT_EQ(posted, std::vector<int32_t>(IM_EVENT_QUEUE_SIZE, PLUGIN_MSG_IM_EVENTS));
    EXPECT_EQ(queue.Count(), IM_EVENT_QUEUE_SIZE);
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.EventAt(IM_EVENT_QUEUE_SIZE).text, "");  // past the stored ones: an empty record
}

TEST_F(IMEventQueueTest, EventsPastTheTenWaitUnannouncedAndMoveInAsDrainsFreeRecords) {
    // A login burst: fifty presences before the page drains once.
    for (int i = 0; i < 50; ++i) Message(i);
    EXPECT_EQ(posted.size(), 10u);
    EXPECT_EQ(queue.Waiting(), 40u);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        posted.clear();
        EXPECT_EQ(Drain(), Numbers(round * 10, round * 10 + 10));
        // Each event that moved into a record has its own message.
        EXPECT_EQ(posted.size(), round < 4 ? 10u : 0u);
    }
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(queue.Dropped(), 0u);
}

// A message queue that keeps one waiting notice for any number of posts.
int waitingNotices = 0;
int CoalescingPost(znTessaroNP*, int32_t, uint64_t, uint64_t) {
    waitingNotices = 1;
    return 0;
}

TEST_F(IMEventQueueTest, EveryEventReachesADrainWhenNoticesAreCoalesced) {
    queue.Wire(0, nullptr, CoalescingPost);
    waitingNotices = 0;
    for (int i = 0; i < 35; ++i) Message(i);
    std::vector<std::string> seen;
    while (waitingNotices > 0) {
        --waitingNotices;  // the dispatcher takes the notice, then drains
        const std::vector<std::string> bodies = Drain();
        seen.insert(seen.end(), bodies.begin(), bodies.end());
        if (seen.size() == 20) Message(35);  // stored between drains
    }
    EXPECT_EQ(seen, Numbers(0, 36));
}

TEST_F(IMEventQueueTest, AnEventAfterADrainQueuesBehindTheWaitingOnes) {
    for (int i = 0; i < 25; ++i) Message(i);
    EXPECT_EQ(Drain(), Numbers(0, 10));  // 10..19 move in, 20..24 wait
    Message(25);
    EXPECT_EQ(Drain(), Numbers(10, 20));
    EXPECT_EQ(Drain(), Numbers(20, 26));
    EXPECT_EQ(Drain(), Numbers(0, 0));
}

TEST_F(IMEventQueueTest, PastTheLimitTheOldestWaitingAreDroppedAndLoggedOncePerBurst) {
    const int limit = static_cast<int>(IM_EVENT_BACKLOG_LIMIT);
    const int total = IM_EVENT_QUEUE_SIZE + limit + 7;
    testing::internal::CaptureStdout();
    for (int i = 0; i < total; ++i) Message(i);
    EXPECT_EQ(queue.Waiting(), IM_EVENT_BACKLOG_LIMIT);
    EXPECT_EQ(queue.Dropped(), 7u);

    // The records keep the first ten; the seven after them went.
    std::vector<std::string> seen;
    for (;;) {
        const std::vector<std::string> bodies = Drain();
        if (bodies.empty()) break;
        seen.insert(seen.end(), bodies.begin(), bodies.end());
    }
    std::vector<std::string> expected = Numbers(0, IM_EVENT_QUEUE_SIZE);
    const std::vector<std::string> kept = Numbers(IM_EVENT_QUEUE_SIZE + 7, total);
    expected.insert(expected.end(), kept.begin(), kept.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), DropLine(7));

    // A second burst is logged with its own count.
    testing::internal::CaptureStdout();
    for (int i = 0; i < total + 2; ++i) Message(i);
    while (!Drain().empty()) {}
    EXPECT_EQ(testing::internal::GetCapturedStdout(), DropLine(9));
    EXPECT_EQ(queue.Dropped(), 16u);
}

// Bursts behind ten full records, each event's escaped text the same size: the waiting
// bytes stay within the byte bound, the newest events are the ones kept, and each burst's
// drops are logged once, whichever bound did the dropping.
TEST_F(IMEventQueueTest, WaitingTextIsBoundInBytesAsWellAsInCount) {
    const struct {
        const char* name;
        size_t padding;  // tabs per body
        int events;      // behind the records
    } kBursts[] = {
        {"chat texts of a few hundred KiB", size_t{100} * 1024, 60},
        {"one text past the bound alone is kept", IM_EVENT_BACKLOG_BYTES / 2, 3},
        {"texts of half a KiB meet the count bound first", 256, static_cast<int>(IM_EVENT_BACKLOG_LIMIT) + 50},
    };
    for (const auto& burst : kBursts) {
        SCOPED_TRACE(burst.name);
        const int first = 1000000;  // seven digits: every text the same length
        const size_t textBytes = IMMessageText("a@im.test", BigBody(first, burst.padding)).size();
        ASSERT_GT(textBytes, 2 * burst.padding);
        const size_t fit = std::min(IM_EVENT_BACKLOG_LIMIT, std::max<size_t>(1, IM_EVENT_BACKLOG_BYTES / textBytes));
        ASSERT_LT(fit, static_cast<size_t>(burst.events));
        const uint64_t droppedBefore = queue.Dropped();
        // Two bursts: the second shows the first one's bytes were given back as it drained.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Checked after the capture ends, so that a failure's own report is not captured.
            testing::internal::CaptureStdout();
            for (int i = 0; i < IM_EVENT_QUEUE_SIZE; ++i) Message(i);
            for (int i = first; i < first + burst.events; ++i) BigMessage(i, burst.padding);
            const size_t waiting = queue.Waiting();
            const size_t waitingBytes = queue.WaitingBytes();
            std::vector<std::string> seen;
            for (std::vector<std::string> bodies = Drain(); !bodies.empty(); bodies = Drain())
                seen.insert(seen.end(), bodies.begin(), bodies.end());
            const std::string log = testing::internal::GetCapturedStdout();

            EXPECT_EQ(waiting, fit);
            EXPECT_EQ(waitingBytes, fit * textBytes);
            std::vector<std::string> expected = Numbers(0, IM_EVENT_QUEUE_SIZE);
            const std::vector<std::string> kept =
                Numbers(first + burst.events - static_cast<int>(fit), first + burst.events);
            expected.insert(expected.end(), kept.begin(), kept.end());
            EXPECT_EQ(seen, expected);
            EXPECT_EQ(queue.WaitingBytes(), 0u);
            EXPECT_EQ(log, DropLine(burst.events - fit));
        }
        EXPECT_EQ(queue.Dropped() - droppedBefore, 2 * (burst.events - fit));
    }
}

TEST_F(IMEventQueueTest, WiringEmptiesTheRecordsAndTheWaitingEvents) {
    for (int i = 0; i < 30; ++i) Message(i);
    posted.clear();
    queue.Wire(0x1234, nullptr, RecordPost);
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_TRUE(posted.empty());
    Message(99);
    EXPECT_EQ(Drain(), std::vector<std::string>{"99"});
}

}  // namespace
