// The bug-report upload against real HTTP servers on 127.0.0.1: the scripted test server,
// which parses the multipart form and records what arrived, and a listener that never answers.
#include "launcher/bugreport.h"

#include "../plugin/messagesink.h"
#include "loopbackports.h"
#include "loopbackservers.h"
#include "silentserver.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Uploads a crash report on a thread of its own and checks what arrives at the server, which
// message comes back and that the crash files are gone afterwards. A test writes the files with
// WriteCrashFiles, starts the thread with Submit and lets AwaitStatus wait for the message, join
// and hand back the posted status. The thread works on the fixture's stopFlag_ and sink_, so a
// test has to join it before the fixture is torn down.
const uint64_t XFER_OK_STATUS = 0;
const uint64_t XFER_FAILED_STATUS = 4;

class BugReport : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start("", &error)) << error;
        reportPath_ = home_.Path() + "/tessaro_crash.txt";
        dumpPath_ = home_.Path() + "/tessaro_crash.dmp";
        // The text mixes a CRLF with a bare LF, has a line that begins with two hyphens as a
        // multipart delimiter does, and ends without a newline. A newline translation or a wrongly
        // split part would therefore show up in the content comparison.
        report_ = "Crash in render thread\r\n--boundary-looking line\nlast line without newline";
        // A dump of every byte value, large enough to take many polls and an "Expect: 100-continue".
        for (int i = 0; i < 3 * 1024 * 1024; ++i) dump_ += static_cast<char>((i * 7 + i / 256) & 0xff);
    }

    // Without withDump an older dump would stay where it is. The missing-dump case relies on the
    // upload before it having deleted that file.
    void WriteCrashFiles(bool withDump = true) {
        WriteFile(reportPath_, report_);
        if (withDump) WriteFile(dumpPath_, dump_);
    }

    // The thread gets the raw job pointer and nothing here deletes it. The job copies its texts,
    // so the strings passed in may be temporaries, but it keeps the address of stopFlag_.
    pthread_t Submit(const std::string& url, const std::string& description) {
        auto* job = new znBugReportJob(0x1234, url.c_str(), description.c_str(), reportPath_.c_str(), dumpPath_.c_str(),
                                       &stopFlag_, sink_.Owner(), MessageSink::RecordMessage);
        return StartOnDemandThread(BugReportThreadMain, job);
    }

    // Waits for the thread's one message, joins it and answers the status it posted.
    uint64_t AwaitStatus(pthread_t thread) {
        EXPECT_TRUE(sink_.WaitForMessage(milliseconds(20000))) << "no completion message";
        // Joining before Take means that a second message posted late by the thread is counted
        // too.
        pthread_join(thread, nullptr);
        std::vector<PostedMessage> messages = sink_.Take();
        EXPECT_EQ(messages.size(), 1u);
        // This value equals neither status, so the caller's own comparison fails as well.
        if (messages.empty()) return ~0ull;
        EXPECT_EQ(messages[0].code, PLUGIN_MSG_BUGREPORT_DONE);
        EXPECT_EQ(messages[0].a, 0u);
        return messages[0].b;
    }

    ScriptedHttpServer server_;
    TempDir home_;
    std::string reportPath_, dumpPath_, report_, dump_;
    std::atomic<int32_t> stopFlag_{0};
    MessageSink sink_;
};

TEST_F(BugReport, SendsOnePostWithTheThreeFieldsInOrderAndTheExactFileContents) {
    WriteCrashFiles();
    const std::string description = "Joined a match, then \"boom\"; 100% reproducible\nzweite Zeile \xc3\xbc";

    // libcurl writes a response body to stdout unless it is told otherwise. The capture spans the
    // whole upload, because AwaitStatus joins the thread before the output is read.
    testing::internal::CaptureStdout();
    EXPECT_EQ(AwaitStatus(Submit(server_.BaseUrl() + "/upload", description)), XFER_OK_STATUS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the server's answer went to the browser's output";

    EXPECT_EQ(server_.Requests(), std::vector<std::string>{"POST /upload"});
    std::vector<RecordedUpload> uploads = server_.Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // A search with rfind from position 0 tests for a prefix; the boundary after it is not fixed.
    EXPECT_EQ(uploads[0].contentType.rfind("multipart/form-data; boundary=", 0), 0u) << uploads[0].contentType;
    EXPECT_EQ(uploads[0].userAgent, "") << "the upload's user agent stays empty";
    const std::vector<RecordedPart>& parts = uploads[0].parts;
    ASSERT_EQ(parts.size(), 3u);
    const char* names[] = {"description", "report", "dump"};
    const std::string* contents[] = {&description, &report_, &dump_};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(parts[i].name, names[i]);
        // Plain form fields: no file name and no content type of their own.
        EXPECT_EQ(parts[i].filename, "");
        EXPECT_EQ(parts[i].contentType, "");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the 3 MiB dump; the size is
        // reported instead.
        EXPECT_TRUE(parts[i].content == *contents[i]) << parts[i].content.size() << " bytes arrived";
    }
    EXPECT_FALSE(FileExists(reportPath_));
    EXPECT_FALSE(FileExists(dumpPath_));
}

// The status tells whether the transfer completed, not what the server thought of it, so answers
// of 500 and 404 still count as XFER_OK_STATUS. The upload counts are cumulative: 1 after the
// first case, 2 after the 500, and still 2 after the last three, which add no recorded upload.
TEST_F(BugReport, PostsTheTransferStatusAndDeletesTheCrashFilesWhateverTheOutcome) {
    const int nowhere = FreeLoopbackPort();
    const struct {
        const char* what;
        std::string url;
        bool withDump;
        uint64_t status;
        size_t uploads;  // recorded by the server after the case
    } cases[] = {
        {"the server answers 200", server_.BaseUrl() + "/upload", true, XFER_OK_STATUS, 1},
        {"the server answers 500", server_.BaseUrl() + "/upload/500", true, XFER_OK_STATUS, 2},
        {"the server answers 404", server_.BaseUrl() + "/elsewhere", true, XFER_OK_STATUS, 2},
        {"nothing listens", "http://127.0.0.1:" + std::to_string(nowhere) + "/upload", true, XFER_FAILED_STATUS, 2},
        {"the crash dump is missing", server_.BaseUrl() + "/upload", false, XFER_FAILED_STATUS, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteCrashFiles(c.withDump);
        EXPECT_EQ(AwaitStatus(Submit(c.url, "what happened")), c.status);
        EXPECT_EQ(server_.Uploads().size(), c.uploads);
        EXPECT_FALSE(FileExists(reportPath_));
        EXPECT_FALSE(FileExists(dumpPath_));
    }
}

// libcurl would open the report itself and wait for a writer, and the page's close joins this thread.
TEST_F(BugReport, AFifoInPlaceOfACrashFileFailsTheUploadWithoutWaiting) {
    // Only the dump is written here; the report's path is left to the fifo helper.
    WriteFile(dumpPath_, dump_);
    // Starting from the success value makes the later check fail if the upload never ran.
    uint64_t status = XFER_OK_STATUS;
    EXPECT_FALSE(WaitedForTheFifosOtherEnd(
        reportPath_, [&] { status = AwaitStatus(Submit(server_.BaseUrl() + "/upload", "fifo")); }));
    EXPECT_EQ(status, XFER_FAILED_STATUS);
    EXPECT_TRUE(server_.Uploads().empty());
    EXPECT_FALSE(FileExists(reportPath_));
    EXPECT_FALSE(FileExists(dumpPath_));
}

TEST_F(BugReport, TeardownDuringTheUploadEndsTheThreadWithoutAMessage) {
    SilentServer silent;
    WriteCrashFiles();

    pthread_t thread = Submit("http://127.0.0.1:" + std::to_string(silent.Port()) + "/upload", "stalls");
    std::string head;
    // Receiving the head first proves that the transfer is under way, so the flag set below
    // interrupts a running upload and not one that has yet to start.
    ASSERT_TRUE(silent.ReceiveRequestHead(&head));
    EXPECT_EQ(head.rfind("POST /upload HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_FALSE(sink_.WaitForMessage(milliseconds(100))) << "the unanswered upload reported an end";

    stopFlag_ = 1;
    // AwaitStatus would expect a message, so this test joins directly and then looks at an empty
    // sink.
    pthread_join(thread, nullptr);
    EXPECT_TRUE(sink_.Take().empty());
    EXPECT_FALSE(FileExists(reportPath_));
    EXPECT_FALSE(FileExists(dumpPath_));
}

TEST(BugReportJob, KeepsCopiesOfItsTextsAndForwardsPostsToItsOwner) {
    MessageSink sink;
    std::atomic<int32_t> flag{0};
    std::string url = "http://127.0.0.1/x", description = "d", report = "/r", dump = "/d";
    znBugReportJob job(7, url.c_str(), description.c_str(), report.c_str(), dump.c_str(), &flag, sink.Owner(),
                       MessageSink::RecordMessage);
    // Changing and emptying the source strings would show through if the job had kept their
    // pointers.
    url.assign("changed after the job was made");
    description.clear();
    EXPECT_STREQ(job.url.get(), "http://127.0.0.1/x");
    EXPECT_STREQ(job.description.get(), "d");
    EXPECT_STREQ(job.reportPath.get(), "/r");
    EXPECT_STREQ(job.dumpPath.get(), "/d");
    EXPECT_EQ(job.window, 7u);
    job.Post(PLUGIN_MSG_BUGREPORT_DONE, 1, 2);
    std::vector<PostedMessage> messages = sink.Take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, PLUGIN_MSG_BUGREPORT_DONE);
    EXPECT_EQ(messages[0].a, 1u);
    EXPECT_EQ(messages[0].b, 2u);
}

}  // namespace
