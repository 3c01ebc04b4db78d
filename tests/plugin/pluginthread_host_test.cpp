// The worker threads of real instances in the test host: two pages share the one
// updater of the process, and each page gets its own download events. The pages
// start their runs with their own script calls.
//
// The updater is still a stand-in, driven through its Seam() script.
#include "installseam.h"
#include "plugintest.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

int InstallCallCount(const std::string& call)
{
    return CountOf(InstallCalls(), call);
}

struct DownloadPage : InProcessPage {
    explicit DownloadPage(const char* baseUrl) : InProcessPage(true, baseUrl), manifestBase(baseUrl)
    {
        page.Define({"OnDownloadError", "OnDownloadGroup"});
    }
    znPluginThread* Thread() { return instance->PluginThread(); }
    // The page's own calls.
    void StartDownloads()
    {
        ASSERT_TRUE(page.Call("SetDeveloperRoot", {testhost::Value::String("dev")}).ok);
        const testhost::Result r = page.Call("StartDownloads", {testhost::Value::String(manifestBase),
                                                                testhost::Value::String("http://files.skarvel.test/")});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, testhost::Value::Int32(0));
    }
    bool Pending()
    {
        znScopedLock hold(Thread()->Mutex());
        return Thread()->GetPendingDownload() != nullptr;
    }
    std::vector<testhost::Event> Drain()
    {
        EXPECT_TRUE(page.Call("NoOp").ok);
        return page.TakeEvents();
    }
    std::string manifestBase;
};

class WorkerThreadInHost : public BrowserMemoryTest {};

TEST_F(WorkerThreadInHost, TwoPagesRunTheirDownloadsOneAfterTheOther)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_FILE_NOT_FOUND, 2);
    DownloadPage first("http://first.skarvel.test");
    DownloadPage second("http://second.skarvel.test");
    first.page.TakeEvents();
    second.page.TakeEvents();

    first.StartDownloads();
    ASSERT_TRUE(WaitFor([&] { return first.Thread()->IsDownloading(); }));
    second.StartDownloads();
    const uint32_t passes = second.Thread()->PassCount();
    ASSERT_TRUE(WaitFor([&] { return second.Thread()->PassCount() >= passes + 2; }));
    EXPECT_TRUE(second.Pending());
    EXPECT_FALSE(second.Thread()->IsDownloading());
    // The second page's stop touches nothing of the first page's run.
    EXPECT_TRUE(second.page.Call("StopDownloads").ok);
    EXPECT_TRUE(first.Thread()->IsDownloading());
    EXPECT_TRUE(second.Pending());

    SetInstallUpdatesUntilEnd(4);
    ASSERT_TRUE(WaitFor([&] { return !first.Pending() && !second.Pending(); }));
    EXPECT_EQ(InstallCallCount("CreateInstance while one exists"), 0);
    EXPECT_EQ(InstallCallCount("Stop purge=1 http://first.skarvel.test"), 1);
    EXPECT_EQ(InstallCallCount("Stop purge=1 http://second.skarvel.test"), 1);

    // Both announcements were posted before the page drained: both show the later pass.
    const testhost::Event group("OnDownloadGroup", {testhost::Value::Int32(2), testhost::Value::Int32(20),
                                                    testhost::Value::Double(2000.0)});
    const testhost::Event error("OnDownloadError", {testhost::Value::Int32(11)});
    for (DownloadPage* p : {&first, &second}) {
        const std::vector<testhost::Event> events = p->Drain();
        EXPECT_EQ(events, (std::vector<testhost::Event>{group, group, error})) << p->manifestBase;
    }
}

TEST_F(WorkerThreadInHost, APageClosedDuringItsRunLetsTheQueuedPageStart)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_NONE);
    auto first = std::make_unique<DownloadPage>("http://first.skarvel.test");
    DownloadPage second("http://second.skarvel.test");
    first->StartDownloads();
    ASSERT_TRUE(WaitFor([&] { return first->Thread()->IsDownloading(); }));
    second.StartDownloads();
    first.reset();
    EXPECT_EQ(InstallCallCount("Stop purge=0 http://first.skarvel.test"), 1);
    ASSERT_TRUE(WaitFor([&] { return second.Thread()->IsDownloading(); }));
    second.page.TakeEvents();
    EXPECT_TRUE(second.Drain().empty());
}

} // namespace
