// The worker thread's download runs with the real updater and transfer manager, against
// nginx and the scripted server, in a temporary HOME: posted errors, purges, stops, group
// announcements, and two pages sharing the process's one updater.
#include "plugin/pluginthread.h"

#include "gamefiles/filetransfer.h"
#include "gamefiles/installation.h"
#include "plugin/errorcodes.h"

#include "loopbackservers.h"
#include "workerpage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace workerpage;

// Each test gets its own HOME and loopback servers. Pages are locals of the test body, so they are
// destroyed, and their worker threads with them, before the fixture's HOME and servers go.
class WorkerDownloads : public LoopbackServersTest {
protected:
    // The root is the developer root a run was started with. "dev" matches runs started without
    // naming one, and the two-page test passes "one" to keep its pages' files apart.
    std::string Base(const char* root = "dev") const { return home.Path() + "/.skarvel/" + root; }
    // The "below" argument lets one nginx serve several manifests: with "/first" the file is found
    // by a run whose manifest base URL is nginx.BaseUrl() + "/first".
    void ServeManifest(const std::string& json, const std::string& below = "") {
        WriteFile(WebRoot() + below + "/game/manifest.json", json);
    }
    std::string Files() const { return nginx.BaseUrl() + "/files/"; }
    // A manifest of one file below "basekr", fetched from source.
    static std::string OneFile(const std::string& source, const std::string& extra = "\"size\": 5") {
        // The extra text is spliced in unquoted, so it must be one or more complete JSON members.
        // OneFile("one.bin") ends in "local": "one.bin", "size": 5}]}, and the size fits the five
        // bytes "12345" that the tests serve.
        return R"({"files": [{"source": ")" + source + R"(", "dir": "basekr", "local": "one.bin", )" + extra + "}]}";
    }
    // A run creates both singletons and has to take both down when it ends, whether it completed,
    // failed or was stopped. Otherwise the next run in this process, from this page or another,
    // would meet leftovers.
    bool ManagersGone() const {
        return znGameInstallationManager::GetInstance() == nullptr && znFileTransferManager::GetInstance() == nullptr;
    }

    TempHome home;
};

TEST_F(WorkerDownloads, AFailedStartEndsTheRunInItsPassWithAnError) {
    // A directory sits where the manifest's temporary file would be written, so the run fails
    // before it sends a request. That is why nginx's log must be empty below.
    std::filesystem::create_directories(Base() + "/manifest.xfer");
    Page page(7);
    ASSERT_TRUE(page.StartDownloads(nginx.BaseUrl(), Files()));
    ASSERT_TRUE(WaitFor([&] { return !PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty(); }));
    // There is no wait here on purpose: the run has to end in the same pass that posts the error,
    // so the page is idle as soon as the message can be seen.
    EXPECT_TRUE(page.Idle());
    const auto errors = PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].a, uint64_t(PLUGIN_ERR_MANIFEST_WRITE));
    EXPECT_EQ(errors[0].b, 0u);
    EXPECT_TRUE(ManagersGone());
    EXPECT_TRUE(nginx.Requests().empty());
    // The page may queue a new run.
    std::filesystem::remove(Base() + "/manifest.xfer");
    // An empty manifest completes without fetching files, so the new run makes one request and the
    // error count stays at the one from the failed start.
    ServeManifest("{}");
    EXPECT_TRUE(page.StartDownloads(nginx.BaseUrl(), Files()));
    ASSERT_TRUE(WaitFor([&] { return page.Idle() && nginx.Requests().size() == 1; }));
    EXPECT_EQ(PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).size(), 1u);
}

TEST_F(WorkerDownloads, AFailedRunPurgesThenPostsTheMappedPageCode) {
    WriteFile(WebRoot() + "/files/plain.bin", "not a package");
    // A plain file holds the name "blocked", so the last case cannot create a directory there. Its
    // second entry could be fetched, yet the run must still report the create error.
    WriteFile(Base() + "/blocked", "a file where a directory would go");
    struct Case {
        const char* what;
        std::string manifest;  // empty: none
        bool fromScripted500;  // the manifest's base URL answers 500
        int32_t pageCode;
        // Whether stale.kpk, which no manifest lists, is gone afterwards. A run that fails at its
        // manifest leaves it alone; a run that got as far as the files purges it.
        bool purged;
    } cases[] = {
        {"manifest 404", "", false, PLUGIN_ERR_MANIFEST_NOT_FOUND, false},
        {"manifest 500", "", true, PLUGIN_ERR_MANIFEST_DOWNLOAD, false},
        {"manifest not JSON", "[1, 2", false, PLUGIN_ERR_MANIFEST_PARSE, false},
        {"manifest leaving the root", R"({"files": [{"source": "plain.bin", "dir": "..", "local": "x.bin"}]})", false,
         PLUGIN_ERR_MANIFEST_PARSE, false},
        {"file 404", OneFile("missing.bin"), false, PLUGIN_ERR_FILE_NOT_FOUND, true},
        {"checksum mismatch", OneFile("plain.bin", "\"chksum\": 5"), false, PLUGIN_ERR_FILE_DOWNLOAD, true},
        {"temporary file",
         R"({"files": [{"source": "plain.bin", "dir": "blocked", "local": "x.bin"},
                       {"source": "plain.bin", "dir": "basekr", "local": "one.bin"}]})",
         false, PLUGIN_ERR_FILE_CREATE, true},
    };
    Page page(8);
    // One page runs every case and its recorded posts pile up, so each round looks for one error
    // more than the count so far.
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(WebRoot() + "/game/manifest.json");
        if (!c.manifest.empty()) ServeManifest(c.manifest);
        // Written anew each round, because a purging case deletes it.
        WriteFile(Base() + "/basekr/stale.kpk", "unlisted");
        const std::string baseUrl = c.fromScripted500 ? scripted.BaseUrl() + "/status/500" : nginx.BaseUrl();
        ASSERT_TRUE(page.StartDownloads(baseUrl, Files()));
        ASSERT_TRUE(WaitFor([&] { return PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).size() > before; }));
        // The error may be seen before the run is cleared away, and the next round's
        // StartDownloads would be refused while a run is still in place.
        ASSERT_TRUE(WaitFor([&] { return page.Idle(); }));
        const auto errors = PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR);
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().a, uint64_t(c.pageCode));
        before = errors.size();
        EXPECT_EQ(FileExists(Base() + "/basekr/stale.kpk"), !c.purged);
        EXPECT_TRUE(ManagersGone());
    }
}

TEST_F(WorkerDownloads, ACompletedRunPostsItsFileEventsAndNoError) {
    WriteFile(WebRoot() + "/files/one.bin", "12345");
    ServeManifest(OneFile("one.bin"));
    WriteFile(Base() + "/basekr/stale.kpk", "unlisted");
    Page page(9);
    ASSERT_TRUE(page.StartDownloads(nginx.BaseUrl(), Files()));
    // A full run announces its group once per pass, four times in all, so the fourth message marks
    // the last pass.
    ASSERT_TRUE(WaitFor([&] { return PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_GROUP).size() == 4; }));
    ASSERT_TRUE(WaitFor([&] { return page.Idle(); }));
    // Two more passes give a late error the chance to appear before the check that there is none.
    page.WaitPasses(2);
    EXPECT_TRUE(PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
    const auto started = PostedOf(page.owner, PLUGIN_MSG_XFER_STARTED);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].text, "manifest.json");
    EXPECT_EQ(started[0].b, 0u);
    EXPECT_EQ(started[1].text, "one.bin");
    EXPECT_EQ(started[1].b, 5u);
    // The manifest has no "done" of its own.
    EXPECT_EQ(PostedOf(page.owner, PLUGIN_MSG_XFER_DONE).size(), 1u);
    EXPECT_FALSE(PostedOf(page.owner, PLUGIN_MSG_XFER_UPDATE).empty());
    EXPECT_EQ(ReadFile(Base() + "/basekr/one.bin"), "12345");
    EXPECT_FALSE(FileExists(Base() + "/basekr/stale.kpk"));
    EXPECT_TRUE(ManagersGone());
}

TEST_F(WorkerDownloads, ThePagesStopPurgesAndPostsNothingAndAQueuedRequestStaysQueued) {
    ServeManifest(OneFile("stall/100"));
    // The old file has three bytes where the manifest says five, so it is fetched again. The new
    // bytes go to one.xfer, which is why a stopped run can leave "old" untouched.
    WriteFile(Base() + "/basekr/one.bin", "old");
    WriteFile(Base() + "/basekr/stale.kpk", "unlisted");
    Page page(10);
    {
        // Queued but not yet started: the page's stop leaves it queued.
        znScopedLock hold(page.thread->Mutex());
        // The mutex is held from here until the pending request is checked, so the worker cannot
        // start the run between the queueing and the stop.
        ASSERT_TRUE(page.StartDownloads(nginx.BaseUrl(), scripted.BaseUrl() + "/"));
        page.thread->StopDownloads();
        EXPECT_NE(page.thread->GetPendingDownload(), nullptr);
    }
    // The partial file shows that the manifest has been read and the file transfer is under way,
    // so the stop below hits a run with something to clean up.
    ASSERT_TRUE(WaitFor([&] { return FileExists(Base() + "/basekr/one.xfer"); }));
    // A second "StartDownloads" while the run is running queues nothing.
    EXPECT_FALSE(page.StartDownloads(nginx.BaseUrl(), Files()));
    page.StopDownloads();
    // Checked without waiting: when the stop returns, the run, both managers and the partial file
    // must already be gone.
    EXPECT_TRUE(page.Idle());
    EXPECT_TRUE(ManagersGone());
    EXPECT_FALSE(FileExists(Base() + "/basekr/one.xfer"));
    EXPECT_EQ(ReadFile(Base() + "/basekr/one.bin"), "old");
    EXPECT_FALSE(FileExists(Base() + "/basekr/stale.kpk"));
    page.WaitPasses(2);
    EXPECT_TRUE(PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

TEST_F(WorkerDownloads, ARunAtTeardownStopsWithoutPurgeAndPostsNothing) {
    ServeManifest(OneFile("stall/100"));
    WriteFile(Base() + "/basekr/stale.kpk", "unlisted");
    // Copied out of the page because the posts are looked up after the page has been destroyed.
    znTessaroNP* owner;
    {
        Page page(11);
        owner = page.owner;
        ASSERT_TRUE(page.StartDownloads(nginx.BaseUrl(), scripted.BaseUrl() + "/"));
        ASSERT_TRUE(WaitFor([&] { return FileExists(Base() + "/basekr/one.xfer"); }));
    }
    EXPECT_TRUE(ManagersGone());
    EXPECT_FALSE(FileExists(Base() + "/basekr/one.xfer"));
    // Here teardown differs from the page's own stop: the partial file is removed in both, but the
    // unlisted file survives.
    EXPECT_TRUE(FileExists(Base() + "/basekr/stale.kpk"));
    EXPECT_TRUE(PostedOf(owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

TEST_F(WorkerDownloads, GroupAnnouncementsAreReadAtDelivery) {
    // Five bytes where the manifest says nine: fetched in pass 3 and again in pass 4.
    WriteFile(WebRoot() + "/files/odd.bin", "12345");
    ServeManifest(R"({"files": [{"source": "odd.bin", "dir": "basekr", "local": "odd.bin", "size": 9,
                                  "groups": ["zn_nogroup"]}]})");
    Page page(12);
    ASSERT_TRUE(page.StartDownloads(nginx.BaseUrl(), Files()));
    ASSERT_TRUE(WaitFor([&] { return PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_GROUP).size() == 4; }));
    ASSERT_TRUE(WaitFor([&] { return page.Idle(); }));
    for (const Posted& p : PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_GROUP)) {
        // The message carries zeros instead of figures. The receiver fetches pass, file count and
        // bytes through GetDownloadGroup when it handles the message.
        EXPECT_EQ(p.a, 0u);
        EXPECT_EQ(p.b, 0u);
    }
    // Every message shows the values current when it is read: the last pass's.
    znScopedLock hold(page.thread->Mutex());
    int pass = 0, files = 0;
    double bytes = 0;
    page.thread->GetDownloadGroup(pass, files, bytes);
    EXPECT_EQ(pass, 4);
    EXPECT_EQ(files, 1);
    // Nine is the size the manifest lists, not the five bytes that arrived. The mismatch remaining
    // after the last pass posts no error either.
    EXPECT_EQ(bytes, 9.0);
    EXPECT_TRUE(PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

TEST_F(WorkerDownloads, TheSessionTextIsTheUserAgentOfTheRun) {
    Page page(13);
    const std::string longText(2000, 's');
    // Name and password are empty, so no IM session starts and the text matters just for the
    // downloads.
    page.thread->SetSession(longText.c_str(), "", "", nullptr, nullptr, 0, 0);
    // The manifest's answer stalls, so the run stays running while we look.
    ASSERT_TRUE(page.StartDownloads(scripted.BaseUrl() + "/stall/10", Files()));
    ASSERT_TRUE(WaitFor([&] { return page.thread->IsDownloading(); }));
    {
        znScopedLock hold(page.thread->Mutex());
        // The mutex keeps the worker from ending the run and deleting the manager between this
        // check and the read below.
        ASSERT_NE(znFileTransferManager::GetInstance(), nullptr);
        EXPECT_EQ(std::string(znFileTransferManager::GetInstance()->GetUserAgent()), longText.substr(0, 1023));
    }
    page.StopDownloads();
}

TEST_F(WorkerDownloads, TheLoopPausesTwentyMillisecondsDuringARunAndTwoHundredOtherwise) {
    // Both are in microseconds: 200000 is 200 ms and 20000 is 20 ms.
    constexpr int idle = 200000, running = 20000;
    // Declared before the page so that it outlives the worker thread that pauses through it.
    SteppedPauses pauses;
    Page page(16, &pauses);
    // The pause comes first, also before the first pass.
    EXPECT_EQ(pauses.Requested(1), (std::vector<int>{idle}));
    EXPECT_EQ(page.thread->PassCount(), 0u);
    pauses.Step();
    EXPECT_EQ(pauses.Requested(2), (std::vector<int>{idle, idle}));
    // The manifest's answer stalls, so the run stays running while the loop is stepped.
    ASSERT_TRUE(page.StartDownloads(scripted.BaseUrl() + "/stall/10", Files()));
    pauses.Step();  // starts the run
    pauses.Step();  // polls it
    // The pass that starts the run already asks for the short pause, and so does the pass that
    // polls it: two steps add two entries of 20000.
    EXPECT_EQ(pauses.Requested(4), (std::vector<int>{idle, idle, running, running}));
    EXPECT_TRUE(page.thread->IsDownloading());
    // The loop is still held in its pause, so the run ends without another pass. The next pass
    // finds no run and goes back to 200 ms.
    page.StopDownloads();
    pauses.Step();
    EXPECT_EQ(pauses.Requested(5), (std::vector<int>{idle, idle, running, running, idle}));
}

TEST_F(WorkerDownloads, ASecondPagesRunWaitsUntilTheFirstHasEnded) {
    ServeManifest(OneFile("stall/100"), "/first");
    ServeManifest("{}", "/second");
    Page first(14);
    Page second(15);
    ASSERT_TRUE(first.StartDownloads(nginx.BaseUrl() + "/first", scripted.BaseUrl() + "/", "one"));
    ASSERT_TRUE(WaitFor([&] { return FileExists(Base("one") + "/basekr/one.xfer"); }));
    ASSERT_TRUE(second.StartDownloads(nginx.BaseUrl() + "/second", Files(), "two"));
    // While the first runs, the second stays queued through several of its passes.
    second.WaitPasses(3);
    EXPECT_TRUE(first.thread->IsDownloading());
    // Pending but not downloading means queued: the process has one updater, and the first page's
    // run holds it.
    EXPECT_TRUE(second.Pending());
    EXPECT_FALSE(second.thread->IsDownloading());
    // The second page's stop touches nothing of the first page's run.
    second.StopDownloads();
    EXPECT_TRUE(first.thread->IsDownloading());
    EXPECT_TRUE(FileExists(Base("one") + "/basekr/one.xfer"));
    // The stalled file comes from the scripted server, so nginx has logged just the first
    // manifest. A second entry would mean that the queued run had started early.
    EXPECT_EQ(nginx.Requests(1), (std::vector<std::string>{"GET /first/game/manifest.json 200"}));

    first.StopDownloads();
    // Nobody queues the second run again: its request survived its own page's stop, and the worker
    // takes it up once the first run has released the updater.
    ASSERT_TRUE(WaitFor([&] { return first.Idle() && second.Idle() && nginx.Requests(2).size() == 2; }));
    EXPECT_EQ(nginx.Requests(2),
              (std::vector<std::string>{"GET /first/game/manifest.json 200", "GET /second/game/manifest.json 200"}));
    EXPECT_EQ(PostedOf(second.owner, PLUGIN_MSG_DOWNLOAD_GROUP).size(), 4u);
    EXPECT_TRUE(PostedOf(first.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
    EXPECT_TRUE(PostedOf(second.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

}  // namespace
