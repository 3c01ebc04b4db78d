// The queue's storage: ten records announced one message each, the events that wait
// behind full records, the bound on those, and the wiring that empties it all.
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
    // What a drain takes out, as the bodies of messages numbered by Message().
    std::vector<std::string> Drain() {
        std::vector<std::string> bodies;
        znScopedLock lock(queue.Mutex());
        for (int32_t i = 0; i < queue.Count(); ++i) {
            const std::string text = queue.EventAt(i).text;
            const size_t begin = text.find("\"what\":\"") + 8;
            bodies.push_back(text.substr(begin, text.find('"', begin) - begin));
        }
        queue.Clear();
        return bodies;
    }
    static std::vector<std::string> Numbers(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
        return out;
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
    const std::string firstBurst = testing::internal::GetCapturedStdout();
    EXPECT_EQ(firstBurst, "IM events: 7 dropped, oldest first, while more than " + std::to_string(limit) +
                              " waited for the page\n");

    // A second burst is logged with its own count.
    testing::internal::CaptureStdout();
    for (int i = 0; i < total + 2; ++i) Message(i);
    while (!Drain().empty()) {}
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "IM events: 9 dropped, oldest first, while more than " +
                                                          std::to_string(limit) + " waited for the page\n");
    EXPECT_EQ(queue.Dropped(), 16u);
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
