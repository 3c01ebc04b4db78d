// The worker threads of real instances in the test host: two pages share the one
// updater of the process, and each page gets its own download events. The pages
// start their runs with their own script calls, against nginx and the scripted
// server, in a temporary HOME.
#include "loopbackservers.h"
#include "plugintest.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct DownloadPage : InProcessPage {
    explicit DownloadPage(const char* pageUrl) : InProcessPage(true, pageUrl) {
        page.Define({"OnDownloadError", "OnDownloadGroup"});
    }
    znPluginThread* Thread() { return instance->PluginThread(); }
    // The page's own calls.
    void StartDownloads(const std::string& root, const std::string& manifestBase, const std::string& filePrefix) {
        ASSERT_TRUE(page.Call("SetDeveloperRoot", {testhost::Value::String(root)}).ok);
        const testhost::Result r =
            page.Call("StartDownloads", {testhost::Value::String(manifestBase), testhost::Value::String(filePrefix)});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, testhost::Value::Int32(0));
    }
    bool Pending() {
        znScopedLock hold(Thread()->Mutex());
        return Thread()->GetPendingDownload() != nullptr;
    }
    std::vector<testhost::Event> Drain() {
        EXPECT_TRUE(page.Call("NoOp").ok);
        return page.TakeEvents();
    }
};

class WorkerThreadInHost : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        std::string error;
        ASSERT_TRUE(nginx.Start(web.Path(), &error)) << error;
        ASSERT_TRUE(scripted.Start("", &error)) << error;
        // One file outside every group: passes 1 to 3 are announced before it is fetched.
        const std::string oneFile = R"({"files": [{"source": "%s", "dir": "basekr", "local": "one.bin", "size": 5}]})";
        WriteFile(web.Path() + "/first/game/manifest.json", Replace(oneFile, "stall/100"));
        WriteFile(web.Path() + "/second/game/manifest.json", Replace(oneFile, "missing.bin"));
        WriteFile(web.Path() + "/empty/game/manifest.json", "{}");
    }
    static std::string Replace(std::string text, const std::string& source) {
        return text.replace(text.find("%s"), 2, source);
    }
    std::string Base(const std::string& root) const { return home.Path() + "/.skarvel/" + root; }

    TempHome home;
    TempDir web;
    NginxServer nginx;
    ScriptedHttpServer scripted;
};

TEST_F(WorkerThreadInHost, TwoPagesRunTheirDownloadsOneAfterTheOther) {
    DownloadPage first("http://first.skarvel.test");
    DownloadPage second("http://second.skarvel.test");
    first.page.TakeEvents();
    second.page.TakeEvents();

    first.StartDownloads("one", nginx.BaseUrl() + "/first", scripted.BaseUrl() + "/");
    ASSERT_TRUE(WaitFor([&] { return FileExists(Base("one") + "/basekr/one.xfer"); }));
    second.StartDownloads("two", nginx.BaseUrl() + "/second", nginx.BaseUrl() + "/files/");
    const uint32_t passes = second.Thread()->PassCount();
    ASSERT_TRUE(WaitFor([&] { return second.Thread()->PassCount() >= passes + 2; }));
    EXPECT_TRUE(second.Pending());
    EXPECT_FALSE(second.Thread()->IsDownloading());
    // The second page's stop touches nothing of the first page's run.
    EXPECT_TRUE(second.page.Call("StopDownloads").ok);
    EXPECT_TRUE(first.Thread()->IsDownloading());
    EXPECT_TRUE(second.Pending());

    // The stalled server goes away: the first run fails, then the second runs and fails.
    scripted.Stop();
    ASSERT_TRUE(WaitFor([&] { return !first.Pending() && !second.Pending(); }));
    EXPECT_EQ(nginx.Requests(3),
              (std::vector<std::string>{"GET /first/game/manifest.json 200", "GET /second/game/manifest.json 200",
                                        "GET /files/missing.bin 404"}));

    // The three announcements were posted before the page drained: all show pass 3.
    const testhost::Event group("OnDownloadGroup",
                                {testhost::Value::Int32(3), testhost::Value::Int32(1), testhost::Value::Double(5.0)});
    EXPECT_EQ(first.Drain(),
              (std::vector<testhost::Event>{group, group, group, {"OnDownloadError", {testhost::Value::Int32(12)}}}));
    EXPECT_EQ(second.Drain(),
              (std::vector<testhost::Event>{group, group, group, {"OnDownloadError", {testhost::Value::Int32(11)}}}));
}

TEST_F(WorkerThreadInHost, APageClosedDuringItsRunLetsTheQueuedPageStart) {
    WriteFile(Base("one") + "/basekr/stale.kpk", "unlisted");
    auto first = std::make_unique<DownloadPage>("http://first.skarvel.test");
    DownloadPage second("http://second.skarvel.test");
    first->StartDownloads("one", nginx.BaseUrl() + "/first", scripted.BaseUrl() + "/");
    ASSERT_TRUE(WaitFor([&] { return FileExists(Base("one") + "/basekr/one.xfer"); }));
    second.StartDownloads("two", nginx.BaseUrl() + "/empty", nginx.BaseUrl() + "/files/");
    first.reset();
    // Closed without purge: the unlisted file stays, the partial download goes.
    EXPECT_TRUE(FileExists(Base("one") + "/basekr/stale.kpk"));
    EXPECT_FALSE(FileExists(Base("one") + "/basekr/one.xfer"));
    ASSERT_TRUE(WaitFor([&] { return !second.Pending(); }));
    second.page.TakeEvents();
    const std::vector<testhost::Event> events = second.Drain();
    ASSERT_EQ(events.size(), 4u);
    for (const testhost::Event& e : events) EXPECT_EQ(e.name, "OnDownloadGroup");
}

}  // namespace
