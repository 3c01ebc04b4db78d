// "SubmitBugReport" from the page to a real upload server on 127.0.0.1.
#include <chrono>
#include <filesystem>
#include <thread>

#include "../launcher/silentserver.h"
#include "deadlockwatchdog.h"
#include "loopbackservers.h"
#include "plugintest.h"
#include "tempdir.h"
#include "waitfor.h"

namespace fs = std::filesystem;

namespace {

using testhost::Value;

std::string UploadUrl(const SilentServer& s) { return "http://127.0.0.1:" + std::to_string(s.Port()) + "/upload"; }

class BugReports : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        std::string error;
        ASSERT_TRUE(server_.Start("", &error)) << error;
        home_.reset(new TempHome());
        page_.reset(new InProcessPage(true));
        crashDir_ = fs::path(home_->Path()) / ".skarvel" / "skarvel" / "home";
    }
    void TearDown() override {
        page_.reset();
        home_.reset();
        BrowserMemoryTest::TearDown();
    }
    void WriteCrashFiles() {
        WriteFile((crashDir_ / "tessaro_crash.txt").string(), "report\n");
        WriteFile((crashDir_ / "tessaro_crash.dmp").string(), "MDMP");
    }
    testhost::Result Call(const std::string& method, const std::vector<Value>& args = {}) {
        return page_->page.Call(method, args);
    }

    ScriptedHttpServer server_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<InProcessPage> page_;
    fs::path crashDir_;
};

TEST_F(BugReports, TheReportAndTheDescriptionReachTheServer) {
    WriteCrashFiles();
    EXPECT_EQ(Call("SubmitBugReport", {Value::String(server_.BaseUrl() + "/upload"), Value::String("it froze")}).value,
              Value::Void());
    ASSERT_TRUE(WaitFor([&] { return server_.Uploads().size() == 1; }));
    bool described = false;
    const std::vector<RecordedUpload> uploads = server_.Uploads();
    for (const RecordedPart& part : uploads[0].parts)
        if (part.name == "description") described = part.content == "it froze";
    EXPECT_TRUE(described);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(crashDir_ / "tessaro_crash.txt"); }));
}

TEST_F(BugReports, ASecondReportWaitsUntilTheFirstHasEnded) {
    auto silent = std::make_unique<SilentServer>();
    WriteCrashFiles();
    Call("SubmitBugReport", {Value::String(UploadUrl(*silent)), Value::String("first")});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Call("SubmitBugReport", {Value::String(server_.BaseUrl() + "/upload"), Value::String("second")});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server_.Uploads().empty()) << "a second upload thread ran beside the first";
    silent.reset();  // the first upload fails and its thread ends
    // Its last work is deleting the crash files; only then may the test write new ones.
    ASSERT_TRUE(WaitFor(
        [&] { return !fs::exists(crashDir_ / "tessaro_crash.txt") && !fs::exists(crashDir_ / "tessaro_crash.dmp"); },
        10000));
    WriteCrashFiles();
    // Refused while the first thread's completion is pending; the call whose drain handles it starts the upload.
    EXPECT_TRUE(WaitFor(
        [&] {
            Call("SubmitBugReport", {Value::String(server_.BaseUrl() + "/upload"), Value::String("third")});
            return !server_.Uploads().empty();
        },
        10000));
    ASSERT_EQ(server_.Uploads().size(), 1u);
}

TEST_F(BugReports, TeardownEndsAnUploadThatNeverGetsAnAnswer) {
    SilentServer silent;
    WriteCrashFiles();
    Call("SubmitBugReport", {Value::String(UploadUrl(silent)), Value::String("stuck")});
    std::string head;
    ASSERT_TRUE(silent.ReceiveRequestHead(&head)) << "the upload never reached the server";
    // The upload has no deadline of its own: a thread that missed the stop flag would hold the
    // join for good.
    const auto start = std::chrono::steady_clock::now();
    {
        DeadlockWatchdog watchdog("the teardown waits for an upload that is never answered", std::chrono::seconds(20));
        page_.reset();  // joins the thread, which watches the stop flag
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(crashDir_ / "tessaro_crash.txt")) << "the crash files go whatever became of the upload";
    EXPECT_FALSE(fs::exists(crashDir_ / "tessaro_crash.dmp"));
}

}  // namespace
