// The progress listener's messages: one start with a copy of the name, a progress message
// each time another 2 % of the file has arrived, one done.
#include "gamefiles/progresslistener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Message {
    int32_t code;
    std::string text;
    uint64_t a, b;
};
std::vector<Message> messages;
znTessaroNP* const SINK = reinterpret_cast<znTessaroNP*>(0x5150);

int Record(znTessaroNP* sink, int32_t code, uint64_t a, uint64_t b) {
    EXPECT_EQ(sink, SINK);
    std::string text;
    if (code == PLUGIN_MSG_XFER_STARTED) {
        char* copy = reinterpret_cast<char*>(a);
        text = copy;
        delete[] copy;
    }
    messages.push_back({code, text, code == PLUGIN_MSG_XFER_STARTED ? 0 : a, b});
    return 0;
}

std::vector<uint64_t> Updates() {
    std::vector<uint64_t> received;
    for (const Message& m : messages)
        if (m.code == PLUGIN_MSG_XFER_UPDATE) received.push_back(m.b);
    return received;
}

TEST(ProgressListener, PostsAtMostEveryTwoPercentOfTheFile) {
    messages.clear();
    znProgressListener listener(7, nullptr, SINK, Record);
    std::string name = "data01.kpk";
    listener.OnFileStart(name.c_str(), 1000);
    name = "changed";  // the message carries a copy
    // Step 20: thresholds 0, 25, 50.
    for (double received : {0.0, 5.0, 10.0, 30.0, 1000.0}) listener.OnProgress(received);
    listener.OnFileDone();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().code, PLUGIN_MSG_XFER_STARTED);
    EXPECT_EQ(messages.front().text, "data01.kpk");
    EXPECT_EQ(messages.front().b, 1000u);
    EXPECT_EQ(Updates(), (std::vector<uint64_t>{5, 30, 1000}));
    EXPECT_EQ(messages.back().code, PLUGIN_MSG_XFER_DONE);
    EXPECT_EQ(messages.back().a, 0u);
    EXPECT_EQ(messages.back().b, 0u);

    // A new file starts its thresholds again; a file of size 0 posts on every increase.
    messages.clear();
    listener.OnFileStart("manifest.json", 0);
    for (double received : {0.0, 3.0, 3.0, 4.0}) listener.OnProgress(received);
    EXPECT_EQ(Updates(), (std::vector<uint64_t>{3, 4}));

    // A large file yields about fifty messages whatever the number of reports.
    messages.clear();
    listener.OnFileStart("big", 1e6);
    for (int received = 1; received <= 1000000; received += 97) listener.OnProgress(received);
    EXPECT_LE(Updates().size(), 51u);
    EXPECT_GE(Updates().size(), 49u);
}

}  // namespace
