// The worker thread's passes: the session start, IM pumping, the download runs with
// their posted errors, and two pages sharing the process's one updater.
//
// The updater and the session manager are still stand-ins: the tests drive them
// through their Seam() scripts and read the calls they recorded.
#include "plugin/pluginthread.h"

#include "gamefiles/filetransfer.h"
#include "im/imlistener.h"
#include "im/mgclient.h"
#include "plugin/errorcodes.h"

#include "installseam.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Posted {
    znTessaroNP* owner;
    int32_t code;
    uint64_t a, b;
};

std::mutex postedLock;
std::vector<Posted> posted;

int RecordPost(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b)
{
    std::lock_guard<std::mutex> hold(postedLock);
    posted.push_back({owner, code, a, b});
    return 0;
}

std::vector<Posted> PostedOf(znTessaroNP* owner, int32_t code)
{
    std::lock_guard<std::mutex> hold(postedLock);
    std::vector<Posted> out;
    for (const Posted& p : posted)
        if (p.owner == owner && p.code == code)
            out.push_back(p);
    return out;
}

// A page's instance as far as its worker thread sees it: an owner address, the thread.
struct Page {
    explicit Page(int id)
        : owner(reinterpret_cast<znTessaroNP*>(static_cast<uintptr_t>(0x1000 * id))),
          thread(new znPluginThread(nullptr, owner, RecordPost))
    {
        thread->Start("plugin", 0, 0x100000);
    }
    ~Page()
    {
        thread->Stop(true);
        delete thread;
    }

    // As "StartDownloads" does it.
    bool StartDownloads(const char* baseUrl, const char* root = "dev")
    {
        znScopedLock hold(thread->Mutex());
        if (thread->GetPendingDownload())
            return false;
        thread->SetDownloadParams(0x77, root, baseUrl, "http://files.test/game", "/game/manifest.json",
                                  "manifest.json");
        return thread->QueueDownload();
    }
    void StopDownloads()
    {
        znScopedLock hold(thread->Mutex());
        thread->StopDownloads();
    }
    bool Pending()
    {
        znScopedLock hold(thread->Mutex());
        return thread->GetPendingDownload() != nullptr;
    }
    bool Idle() { return !thread->IsDownloading() && !Pending(); }
    std::vector<std::string> Calls() { return thread->MGClient()->SeamCalls(); }
    void WaitPasses(uint32_t n)
    {
        const uint32_t target = thread->PassCount() + n;
        ASSERT_TRUE(WaitFor([&] { return thread->PassCount() >= target; }));
    }

    znTessaroNP* owner;
    znPluginThread* thread;
};

class Listener : public MGIMListener {};

TEST(PluginThread, SessionStartsOnceWhenNameAndPasswordAreThere)
{
    Page page(1);
    Listener listener;
    page.thread->SetSession("agent", "user", "", nullptr, &listener, 0x42, 1);
    page.WaitPasses(2);
    EXPECT_EQ(CountOf(page.Calls(), "Init"), 0);

    page.thread->SetSession("agent", "user", "secret", "lan", &listener, 0x42, 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Frame") >= 3; }));
    const std::vector<std::string> expected = {
        "SetSuppressPresence 1", "SetListener", "SetSuppressPresence 0", "SetListener",
        "Init user secret lan 0", "Register tourney", "Register lfgame", "Register comm", "Frame 1"};
    const std::vector<std::string> calls = page.Calls();
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    EXPECT_EQ(CountOf(calls, "Init"), 1);

    for (const char* component : {"tourney", "lfgame", "comm"}) {
        const auto handlers = page.thread->MGClient()->SeamHandlers(component);
        ASSERT_EQ(handlers.size(), 1u) << component;
        auto* handler = static_cast<znPostingPacketHandler*>(handlers[0]);
        EXPECT_EQ(handler->GetName(), component);
        EXPECT_EQ(handler->context, reinterpret_cast<void*>(0x42));
        EXPECT_EQ(handler->owner, page.owner);
        EXPECT_EQ(handler->postMessage, &RecordPost);
    }

    // A later session replaces the texts, but the running session keeps its own.
    page.thread->SetSession("agent2", "other", "pw", "focus", &listener, 0x42, 0);
    page.WaitPasses(2);
    EXPECT_EQ(CountOf(page.Calls(), "Init"), 1);
}

TEST(PluginThread, SessionTextsAreCutAndTheEnvironmentStaysWithoutADeveloperRoot)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_NONE);
    Page page(2);
    const std::string longText(2000, 's');
    const std::string longName(100, 'u');
    const std::string longPassword(100, 'p');
    page.thread->SetSession(longText.c_str(), longName.c_str(), longPassword.c_str(), nullptr, nullptr, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Init") == 1; }));
    EXPECT_EQ(CountOf(page.Calls(), "Init " + longName.substr(0, 63) + " " + longPassword.substr(0, 63) + " skarvel 0"),
              1);

    // The session text is the user agent of the download runs.
    ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
    ASSERT_TRUE(WaitFor([&] { return page.thread->IsDownloading(); }));
    {
        znScopedLock hold(page.thread->Mutex());
        ASSERT_NE(znFileTransferManager::GetInstance(), nullptr);
        EXPECT_EQ(std::string(znFileTransferManager::GetInstance()->GetUserAgent()), longText.substr(0, 1023));
    }
    page.StopDownloads();
}

TEST(PluginThread, NoFrameWhilePumpingIsOff)
{
    Page page(3);
    // As a launch before the session has started.
    page.thread->SetIMPumpEnabled(false);
    page.thread->SetSession("agent", "user", "secret", nullptr, nullptr, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Init") == 1; }));
    page.WaitPasses(3);
    EXPECT_EQ(CountOf(page.Calls(), "Frame"), 0);
    // The game-exit message turns pumping on again.
    page.thread->SetIMPumpEnabled(true);
    EXPECT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Frame") >= 2; }));
    page.thread->SetIMPumpEnabled(false);
    page.WaitPasses(1);
    const int frames = CountOf(page.Calls(), "Frame");
    page.WaitPasses(3);
    EXPECT_EQ(CountOf(page.Calls(), "Frame"), frames);
}

TEST(PluginThread, ShutdownUnregistersInReverseOrderAndDisconnects)
{
    for (bool started : {true, false}) {
        Page page(4);
        if (started) {
            page.thread->SetSession("agent", "user", "secret", nullptr, nullptr, 0, 0);
            ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Init") == 1; }));
        }
        page.thread->Stop(true);
        std::vector<std::string> calls = page.Calls();
        ASSERT_GE(calls.size(), 5u);
        calls.erase(calls.begin(), calls.end() - 5);
        const std::vector<std::string> expected = {"SetListener none", "Unregister comm comm",
                                                   "Unregister lfgame lfgame", "Unregister tourney tourney",
                                                   "Disconnect 1"};
        EXPECT_EQ(calls, expected) << "session started: " << started;
        for (const char* component : {"tourney", "lfgame", "comm"})
            EXPECT_TRUE(page.thread->MGClient()->SeamHandlers(component).empty());
    }
}

TEST(PluginThread, TheTenIMCallsReachTheSessionManager)
{
    Page page(5);
    std::string roster;
    EXPECT_TRUE(page.thread->IMAnswerSubscribeRequest("bob", true));
    EXPECT_TRUE(page.thread->IMUnsubscribe("bob@im.test"));
    EXPECT_TRUE(page.thread->IMSubscribe("carol"));
    EXPECT_TRUE(page.thread->IMSendMessage("dave@im.test", "hello"));
    EXPECT_TRUE(page.thread->IMGetRoster(roster));
    EXPECT_TRUE(page.thread->IMActivatePrivacyList("a"));
    EXPECT_TRUE(page.thread->IMRemovePrivacyList("b"));
    EXPECT_TRUE(page.thread->IMSetPrivacyList("c", "[]"));
    EXPECT_TRUE(page.thread->IMGetPrivacyList("d"));
    EXPECT_TRUE(page.thread->IMGetPrivacyListNames());
    EXPECT_EQ(roster, "null\n");
    const std::vector<std::string> expected = {
        "AnswerSubscribeRequest bob 1", "Unsubscribe bob@im.test", "Subscribe carol", "SendMessage dave@im.test hello",
        "GetRosterJson", "ActivatePrivacyList a", "RemovePrivacyList b", "SetPrivacyList c []",
        "RequestPrivacyList d", "RequestPrivacyListNames"};
    EXPECT_EQ(page.Calls(), expected);
}

TEST(PluginThread, DownloadParamsWithAMissingTextChangeNothing)
{
    Page page(6);
    znScopedLock hold(page.thread->Mutex());
    EXPECT_TRUE(page.thread->SetDownloadParams(1, "dev", "http://a.test", "http://a.test/f", "/m.json", "m.json"));
    const char* texts[5] = {"dev", "http://b.test", "http://b.test/f", "/n.json", "n.json"};
    for (int missing = 0; missing < 5; ++missing) {
        const char* t[5];
        for (int i = 0; i < 5; ++i)
            t[i] = i == missing ? nullptr : texts[i];
        EXPECT_FALSE(page.thread->SetDownloadParams(2, t[0], t[1], t[2], t[3], t[4])) << missing;
    }
    ASSERT_TRUE(page.thread->QueueDownload());
    znDownloadRequest* request = page.thread->GetPendingDownload();
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(request->ManifestBaseUrl(), "http://a.test");
    EXPECT_STREQ(request->ManifestPath(), "/m.json");
    EXPECT_STREQ(request->ManifestName(), "m.json");
    EXPECT_STREQ(request->DeveloperRoot(), "dev");
    EXPECT_EQ(request->context, 1u);
    EXPECT_EQ(request->purgeOnStop, 1);
    // A second queue while one is pending keeps the first.
    EXPECT_FALSE(page.thread->QueueDownload());
    EXPECT_EQ(page.thread->GetPendingDownload(), request);
    EXPECT_EQ(CountOf(page.Calls(), "SetBaseUrl http://a.test/f"), 1);
}

TEST(PluginThread, AFailedStartEndsTheRunInItsPassWithAnError)
{
    SetInstallScript(INSTALL_ERR_MANIFEST_WRITE, 1, INSTALL_ERR_NONE);
    Page page(7);
    ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
    ASSERT_TRUE(WaitFor([&] { return !PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty(); }));
    EXPECT_TRUE(page.Idle());
    const auto errors = PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].a, uint64_t(PLUGIN_ERR_MANIFEST_WRITE));
    EXPECT_EQ(errors[0].b, 0u);
    EXPECT_EQ(znGameInstallationManager::GetInstance(), nullptr);
    EXPECT_EQ(znFileTransferManager::GetInstance(), nullptr);
    const std::vector<std::string> expected = {
        "CreateInstance", "Start dev http://www.skarvel.test http://files.test/game /game/manifest.json manifest.json",
        "Stop purge=1 http://www.skarvel.test", "DestroyInstance"};
    EXPECT_EQ(InstallCalls(), expected);
    // The page may queue a new run.
    EXPECT_TRUE(page.StartDownloads("http://www.skarvel.test"));
}

TEST(PluginThread, AFailedRunPostsTheMappedPageCode)
{
    struct Case {
        int installError;
        int32_t pageCode;
    } cases[] = {
        {INSTALL_ERR_MANIFEST_NOT_FOUND, PLUGIN_ERR_MANIFEST_NOT_FOUND},
        {INSTALL_ERR_MANIFEST_DOWNLOAD, PLUGIN_ERR_MANIFEST_DOWNLOAD},
        {INSTALL_ERR_MANIFEST_PARSE, PLUGIN_ERR_MANIFEST_PARSE},
        {INSTALL_ERR_MANIFEST_WRITE, PLUGIN_ERR_MANIFEST_WRITE},
        {INSTALL_ERR_FILE_NOT_FOUND, PLUGIN_ERR_FILE_NOT_FOUND},
        {INSTALL_ERR_FILE_DOWNLOAD, PLUGIN_ERR_FILE_DOWNLOAD},
        {INSTALL_ERR_FILE_CREATE, PLUGIN_ERR_FILE_CREATE},
        {8, PLUGIN_ERR_INSTALLATION},
        {1000, PLUGIN_ERR_INSTALLATION},
    };
    Page page(8);
    size_t before = 0;
    for (const Case& c : cases) {
        SetInstallScript(INSTALL_ERR_NONE, 3, c.installError);
        ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
        ASSERT_TRUE(WaitFor([&] { return PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).size() > before; }));
        ASSERT_TRUE(WaitFor([&] { return page.Idle(); }));
        const auto errors = PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR);
        ASSERT_EQ(errors.size(), before + 1) << c.installError;
        EXPECT_EQ(errors.back().a, uint64_t(c.pageCode)) << c.installError;
        before = errors.size();
        // The updater purges before the error goes out.
        EXPECT_EQ(CountOf(InstallCalls(), "Stop purge=1"), 1) << c.installError;
    }
}

TEST(PluginThread, ACompletedRunPostsNothing)
{
    SetInstallScript(INSTALL_ERR_NONE, 4, INSTALL_ERR_NONE);
    Page page(9);
    ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
    ASSERT_TRUE(WaitFor([&] { return CountOf(InstallCalls(), "DestroyInstance") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return page.Idle(); }));
    page.WaitPasses(2);
    EXPECT_TRUE(PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
    EXPECT_EQ(CountOf(InstallCalls(), "Stop purge=1"), 1);
}

TEST(PluginThread, ThePagesStopPurgesAndPostsNothingAndAQueuedRequestStaysQueued)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_NONE);
    Page page(10);
    {
        // Queued but not yet started: the page's stop leaves it queued.
        znScopedLock hold(page.thread->Mutex());
        ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
        page.thread->StopDownloads();
        EXPECT_NE(page.thread->GetPendingDownload(), nullptr);
    }
    ASSERT_TRUE(WaitFor([&] { return page.thread->IsDownloading(); }));
    // A second "StartDownloads" while the run is running queues nothing.
    EXPECT_FALSE(page.StartDownloads("http://other.skarvel.test"));
    page.StopDownloads();
    EXPECT_TRUE(page.Idle());
    EXPECT_EQ(CountOf(InstallCalls(), "Stop purge=1"), 1);
    EXPECT_EQ(znGameInstallationManager::GetInstance(), nullptr);
    page.WaitPasses(2);
    EXPECT_TRUE(PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

TEST(PluginThread, ARunAtTeardownStopsWithoutPurgeAndPostsNothing)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_NONE);
    znTessaroNP* owner;
    {
        Page page(11);
        owner = page.owner;
        ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
        ASSERT_TRUE(WaitFor([&] { return page.thread->IsDownloading(); }));
    }
    EXPECT_EQ(CountOf(InstallCalls(), "Stop purge=0"), 1);
    EXPECT_EQ(CountOf(InstallCalls(), "Stop purge=1"), 0);
    EXPECT_EQ(znGameInstallationManager::GetInstance(), nullptr);
    EXPECT_EQ(znFileTransferManager::GetInstance(), nullptr);
    EXPECT_TRUE(PostedOf(owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

TEST(PluginThread, GroupAnnouncementsAreReadAtDelivery)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_NONE, 4);
    Page page(12);
    ASSERT_TRUE(page.StartDownloads("http://www.skarvel.test"));
    ASSERT_TRUE(WaitFor([&] { return PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_GROUP).size() == 4; }));
    for (const Posted& p : PostedOf(page.owner, PLUGIN_MSG_DOWNLOAD_GROUP)) {
        EXPECT_EQ(p.a, 0u);
        EXPECT_EQ(p.b, 0u);
    }
    {
        // All four messages show the last pass's values.
        znScopedLock hold(page.thread->Mutex());
        int pass = 0, files = 0;
        double bytes = 0;
        page.thread->GetDownloadGroup(pass, files, bytes);
        EXPECT_EQ(pass, 4);
        EXPECT_EQ(files, 40);
        EXPECT_EQ(bytes, 4000.0);
    }
    page.StopDownloads();
}

TEST(PluginThread, ASecondPagesRunWaitsUntilTheFirstHasEnded)
{
    SetInstallScript(INSTALL_ERR_NONE, 1000000, INSTALL_ERR_NONE);
    Page first(13);
    Page second(14);
    ASSERT_TRUE(first.StartDownloads("http://first.skarvel.test"));
    ASSERT_TRUE(WaitFor([&] { return first.thread->IsDownloading(); }));
    ASSERT_TRUE(second.StartDownloads("http://second.skarvel.test"));
    // While the first runs, the second stays queued through several of its passes.
    second.WaitPasses(2);
    EXPECT_TRUE(first.thread->IsDownloading());
    EXPECT_TRUE(second.Pending());
    EXPECT_FALSE(second.thread->IsDownloading());
    // The second page's stop touches nothing of the first page's run.
    second.StopDownloads();
    EXPECT_TRUE(first.thread->IsDownloading());
    // Let the first run end on its next update, and the second after five.
    SetInstallUpdatesUntilEnd(5);

    ASSERT_TRUE(WaitFor([&] { return first.Idle() && second.Idle(); }));
    std::vector<std::string> calls = InstallCalls();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& c) { return c.compare(0, 6, "Start ") == 0; }),
                calls.end());
    const std::vector<std::string> expected = {
        "CreateInstance", "Update ends http://first.skarvel.test", "Stop purge=1 http://first.skarvel.test",
        "DestroyInstance", "CreateInstance", "Update ends http://second.skarvel.test",
        "Stop purge=1 http://second.skarvel.test", "DestroyInstance"};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(PostedOf(first.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
    EXPECT_TRUE(PostedOf(second.owner, PLUGIN_MSG_DOWNLOAD_ERROR).empty());
}

} // namespace
