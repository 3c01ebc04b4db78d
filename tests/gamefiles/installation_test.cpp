// Whole download runs of the installation updater against nginx, driven pass by pass the way
// the worker thread drives them, in a temporary HOME.
#include "gamefiles/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "gamefiles/checksum.h"
#include "gamefiles/filetransfer.h"
#include "gamefiles/progresslistener.h"
#include "loopbackservers.h"
#include "packagefixture.h"

namespace {

// Every report as a line; progress reports are counted per file instead.
class RecordingListener : public ProgressListener {
public:
    void OnFileStart(const char* name, double size) override {
        events.push_back("start " + std::string(name) + " " + Number(size));
        // Opens a new list for this file, so the progress reports that follow belong to it until
        // the next start. Index 0 is therefore the manifest in a full run.
        progress.push_back({});
    }
    void OnProgress(double received) override {
        // Progress that arrives before any file was started has no list to go to and is dropped.
        if (!progress.empty()) progress.back().push_back(received);
    }
    void OnFileDone() override { events.push_back("done"); }
    void OnGroupProgress(int pass, int files, double bytes) override {
        events.push_back("group " + std::to_string(pass) + " " + std::to_string(files) + " " + Number(bytes));
    }
    static std::string Number(double value) {
        std::ostringstream text;
        // Cuts off the fraction, so 3000.0 becomes "3000" and the expected event lines can be
        // written as whole numbers.
        text << static_cast<long long>(value);
        return text.str();
    }
    std::vector<std::string> events;
    std::vector<std::vector<double>> progress;  // per OnFileStart
};

struct RunResult {
    // -1 marks a run that hasn't reported yet; Start's result replaces it, and Update may replace
    // it again.
    int error = -1;
    // Counts the Update calls that asked for another one; the final call, which returns false,
    // isn't included.
    int passes = 0;
};

class Installation : public LoopbackServersTest {
protected:
    void SetUp() override {
        // GoogleTest calls just the most derived SetUp, so the servers' own SetUp has to be
        // invoked here. The temporary HOME is a member and exists before this runs.
        LoopbackServersTest::SetUp();
        base = home.Path() + "/.skarvel/skarvel";
    }

    // One run the way the worker thread drives it: create, Start, Update per pass, Stop, destroy.
    RunResult Run(const std::string& baseUrl, bool purge = true, const char* manifestPath = "/game/manifest.json") {
        RunResult result;
        // The transfer manager is created before the installation manager and destroyed after it,
        // so that it exists for the updater's whole life.
        znFileTransferManager::CreateInstance();
        znFileTransferManager::GetInstance()->SetUserAgent("session");
        znGameInstallationManager::CreateInstance();
        znGameInstallationManager* updater = znGameInstallationManager::GetInstance();
        // Update takes this by reference on each pass, so it has to live outside the loop and keep
        // its value between calls; -1 is the starting value.
        int fileIndex = -1;
        result.error =
            updater->Start(nullptr, baseUrl.c_str(), Prefix().c_str(), manifestPath, "manifest.json", &listener);
        // Turns a run that hangs into a failed test after 30 seconds. ADD_FAILURE doesn't return,
        // so the loop is left by the break and Stop and both DestroyInstance calls still happen;
        // the next test needs to create fresh instances.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (result.error == INSTALL_ERR_NONE) {
            // A false return ends the run, with the outcome left in result.error. A Start that
            // fails skips the loop altogether, but the updater is still stopped and destroyed.
            while (updater->Update(&listener, fileIndex, result.error)) {
                ++result.passes;
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the run does not end";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        updater->Stop(purge);
        znGameInstallationManager::DestroyInstance();
        znFileTransferManager::DestroyInstance();
        return result;
    }
    RunResult Run() { return Run(nginx.BaseUrl()); }

    // Put in front of each manifest "source" as it stands, which is why it ends in "/": "base.bin"
    // becomes "/files/base.bin" on the server.
    std::string Prefix() const { return nginx.BaseUrl() + "/files/"; }
    void Serve(const std::string& path, const std::string& content) { WriteFile(WebRoot() + path, content); }
    void ServeManifest(const std::string& json) { Serve("/game/manifest.json", json); }
    // A package served as /files/<name>; returns its checksum.
    uint32_t ServePackage(const std::string& name, const std::string& member) {
        // The member text is pasted into a single-quoted Python string, so it must not contain
        // quotes or backslashes.
        packages.Python("z = zipfile.ZipFile('p.zip', 'w')\nz.writestr('m.txt', '" + member + "')\nz.close()");
        packages.Scramble("p.zip", "p.kpk");
        // Each call overwrites the same p.kpk, so the package is copied to the web root and its
        // checksum taken before the next call can replace it.
        Serve("/files/" + name, ReadFile(packages.Path("p.kpk")));
        return ComputePackageChecksum(packages.Path("p.kpk").c_str());
    }
    size_t Size(const std::string& path) const { return ReadFile(WebRoot() + path).size(); }
    std::vector<std::string> FilesFetched() const {
        std::vector<std::string> fetched;
        // The space before "/files/" ties the match to the start of the requested path. Manifest
        // requests go to "/game/" and aren't counted. The list covers all runs of the test so far,
        // so a test with several runs compares counts before and after.
        for (const std::string& line : nginx.Requests())
            if (line.find(" /files/") != std::string::npos) fetched.push_back(line);
        return fetched;
    }

    TempHome home;
    std::string base;
    RecordingListener listener;
    packagetest::PackageDir packages;
};

TEST_F(Installation, AFreshInstallFetchesEachPassAndChecksAgainInLaterPasses) {
    const uint32_t minset = ServePackage("data01.kpk", "min");
    Serve("/files/base.bin", std::string(3000, 'b'));
    Serve("/files/content.bin", std::string(500, 'c'));
    Serve("/files/late.bin", std::string(700, 'l'));
    const size_t packageSize = Size("/files/data01.kpk");
    // One file for each way of grouping: "zn_minset" goes in pass 1, "zn_baseset" in pass 2, and
    // both the entry without groups and the "zn_nogroup" one in pass 3.
    ServeManifest(R"({"files": [
        {"source": "data01.kpk", "dir": "basekr", "local": "data01.kpk", "size": )" +
                  std::to_string(packageSize) + R"(, "chksum": )" + std::to_string(minset) +
                  R"(, "groups": ["zn_minset"]},
        {"source": "base.bin", "dir": "basekr", "local": "base.bin", "size": 3000, "groups": ["zn_baseset"]},
        {"source": "content.bin", "dir": "basekr/maps", "local": "content.bin", "size": 500},
        {"source": "late.bin", "dir": "extra", "local": "late.bin", "size": 700, "groups": ["zn_nogroup"]}
    ]})");
    const RunResult result = Run();
    EXPECT_EQ(result.error, INSTALL_ERR_NONE);
    const std::string p = std::to_string(packageSize);
    // A group line gives the pass, the number of files to fetch and their total bytes. Pass 3
    // announces 500 + 700 = 1200 before its first file starts. Pass 4 finds everything up to date
    // and announces 0 files. The manifest has a start but no "done", and its size is unknown at
    // that point, hence 0.
    EXPECT_EQ(listener.events, (std::vector<std::string>{
                                   "start manifest.json 0",
                                   "group 1 1 " + p,
                                   "start data01.kpk " + p,
                                   "done",
                                   "group 2 1 3000",
                                   "start base.bin 3000",
                                   "done",
                                   "group 3 2 1200",
                                   "start content.bin 500",
                                   "done",
                                   "start late.bin 700",
                                   "done",
                                   "group 4 0 0",
                               }));
    EXPECT_EQ(ReadFile(base + "/basekr/data01.kpk"), ReadFile(WebRoot() + "/files/data01.kpk"));
    EXPECT_EQ(ReadFile(base + "/basekr/base.bin"), std::string(3000, 'b'));
    EXPECT_EQ(ReadFile(base + "/basekr/maps/content.bin"), std::string(500, 'c'));
    EXPECT_EQ(ReadFile(base + "/extra/late.bin"), std::string(700, 'l'));
    // The downloaded manifest is a working file and is gone once the run is over.
    EXPECT_FALSE(FileExists(base + "/manifest.json"));
    EXPECT_TRUE(FileExists(base + "/home"));
    // The manifest had progress, and every file some; the last report is the whole file.
    ASSERT_EQ(listener.progress.size(), 5u);
    EXPECT_FALSE(listener.progress[0].empty());
    // Index 2 is base.bin: the manifest is 0 and data01.kpk is 1. Five lists in all are the
    // manifest and four files.
    EXPECT_EQ(listener.progress[2].back(), 3000.0);

    // A second run over the finished installation fetches nothing.
    listener = RecordingListener();
    const size_t fetchedBefore = FilesFetched().size();
    EXPECT_EQ(Run().error, INSTALL_ERR_NONE);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"start manifest.json 0", "group 1 0 0", "group 2 0 0",
                                                         "group 3 0 0", "group 4 0 0"}));
    EXPECT_EQ(FilesFetched().size(), fetchedBefore);
    // Two runs make six requests: the manifest twice and the four files once each.
    EXPECT_EQ(nginx.Requests(6).size(), 6u);
}

TEST_F(Installation, AFileOfTheWrongSizeIsFetchedInEveryPassItBelongsTo) {
    // The server sends 5 bytes where the manifest promises 9. The size is compared before a
    // download and not held against the result, so the run succeeds, but pass 4 finds 5 instead of
    // 9 again and fetches the file once more. The announced bytes are the manifest's 9. A wrong
    // checksum, in contrast, ends the run with an error.
    Serve("/files/odd.bin", "12345");
    ServeManifest(R"({"files": [{"source": "odd.bin", "dir": "basekr", "local": "odd.bin", "size": 9,
                                  "groups": ["zn_nogroup"]}]})");
    EXPECT_EQ(Run().error, INSTALL_ERR_NONE);
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"start manifest.json 0", "group 1 0 0", "group 2 0 0", "group 3 1 9",
                                        "start odd.bin 9", "done", "group 4 1 9", "start odd.bin 9", "done"}));
}

TEST_F(Installation, CleanupDeletesUnlistedFilesOfListedDirectories) {
    WriteFile(base + "/basekr/data01.kpk", "1234");
    WriteFile(base + "/basekr/old.kpk", "old");
    WriteFile(base + "/basekr/autoexec.cfg", "cfg");
    WriteFile(base + "/home/basekr/mine.kpk", "mine");
    // "data01.kpk" already has the listed 4 bytes. Its source "x" isn't served, so any attempt to
    // fetch it would end in an error instead of INSTALL_ERR_NONE.
    ServeManifest(R"({"files": [{"source": "x", "dir": "basekr", "local": "data01.kpk", "size": 4}]})");
    EXPECT_EQ(Run().error, INSTALL_ERR_NONE);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"start manifest.json 0", "group 1 0 0", "group 2 0 0",
                                                         "group 3 0 0", "group 4 0 0"}));
    EXPECT_TRUE(FileExists(base + "/basekr/data01.kpk"));
    EXPECT_FALSE(FileExists(base + "/basekr/old.kpk"));
    EXPECT_TRUE(FileExists(base + "/basekr/autoexec.cfg"));
    EXPECT_TRUE(FileExists(base + "/home/basekr/mine.kpk"));
    EXPECT_TRUE(FilesFetched().empty());
}

TEST_F(Installation, EachFailureEndsTheRunWithItsError) {
    const uint32_t checksum = ServePackage("good.kpk", "good");
    ServePackage("other.kpk", "other");
    struct Case {
        const char* what;
        std::string manifest;  // empty: none served
        int error;
        // True where the manifest was read successfully: a run that fails later still cleans up
        // when stopped with purge. Without a usable manifest there is no list to judge files by,
        // so the unlisted one stays.
        bool cleanupRuns;
    } cases[] = {
        {"manifest 404", "", INSTALL_ERR_MANIFEST_NOT_FOUND, false},
        {"manifest not JSON", "{not json", INSTALL_ERR_MANIFEST_PARSE, false},
        {"file 404", R"({"files": [{"source": "none.bin", "dir": "basekr", "local": "n.bin", "size": 3}]})",
         INSTALL_ERR_FILE_NOT_FOUND, true},
        {"checksum mismatch",
         R"({"files": [{"source": "other.kpk", "dir": "basekr", "local": "g.kpk", "chksum": )" +
             std::to_string(checksum) + "}]}",
         INSTALL_ERR_FILE_DOWNLOAD, true},
        {"temporary file", R"({"files": [{"source": "good.kpk", "dir": "blocked", "local": "g.kpk", "size": 1},
                                         {"source": "good.kpk", "dir": "basekr", "local": "k.kpk", "size": 1}]})",
         INSTALL_ERR_FILE_CREATE, true},
    };
    // Occupies the name of a directory the last case needs, so the temporary file below "blocked"
    // can't be created. That case's second entry puts "basekr" on the list, so that the cleanup
    // has a reason to visit stale.kpk.
    WriteFile(base + "/blocked", "a file where the directory would go");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the manifest of the case before, so that a case with an empty string really gets
        // a 404.
        unlink((WebRoot() + "/game/manifest.json").c_str());
        if (!c.manifest.empty()) ServeManifest(c.manifest);
        // Written anew for each case, because the cleanup of an earlier one may have deleted it.
        WriteFile(base + "/basekr/stale.kpk", "unlisted");
        listener = RecordingListener();
        EXPECT_EQ(Run().error, c.error);
        EXPECT_EQ(listener.events.front(), "start manifest.json 0");
        // A file that fails gets its start report but no "done", and the run goes no further: the
        // second entry of the last case is not fetched.
        EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), "done"), 0);
        EXPECT_EQ(FileExists(base + "/basekr/stale.kpk"), !c.cleanupRuns);
        // Temporary files carry the extension "xfer" in place of the file's own, so "g.kpk"
        // arrives as "g.xfer". Neither that nor the manifest's temporary file may outlive a failed
        // run.
        EXPECT_FALSE(FileExists(base + "/basekr/g.xfer"));
        EXPECT_FALSE(FileExists(base + "/manifest.json"));
        EXPECT_FALSE(FileExists(base + "/manifest.xfer"));
    }
    // A 404 answer still moved bytes: the manifest's progress shows them.
    unlink((WebRoot() + "/game/manifest.json").c_str());
    listener = RecordingListener();
    EXPECT_EQ(Run().error, INSTALL_ERR_MANIFEST_NOT_FOUND);
    ASSERT_EQ(listener.progress.size(), 1u);
    EXPECT_FALSE(listener.progress[0].empty());
}

TEST_F(Installation, ManifestsThatWouldLeaveTheInstallationRootAreRefused) {
    Serve("/files/evil.kpk", "evil");
    WriteFile(home.Path() + "/victim.kpk", "mine");
    WriteFile(base + "/basekr/stale.kpk", "unlisted");
    // Some of these would stay inside the root, such as "./basekr", "basekr/" and "basekr//x", but
    // a dir is accepted just in its plain form, and a local name has to be a single component. In
    // the backslash entry the raw string passes both characters on, and JSON reads them as one
    // backslash.
    const char* entries[] = {
        R"("dir": "/tmp", "local": "evil.kpk")",      R"("dir": "..", "local": "victim.kpk")",
        R"("dir": "basekr/../..", "local": "x.kpk")", R"("dir": "basekr//x", "local": "x.kpk")",
        R"("dir": "./basekr", "local": "x.kpk")",     R"("dir": "basekr/", "local": "x.kpk")",
        R"("dir": "basekr\\x", "local": "x.kpk")",    R"("dir": "basekr", "local": "")",
        R"("dir": "basekr", "local": ".")",           R"("dir": "basekr", "local": "..")",
        R"("dir": "basekr", "local": "../../x.kpk")", R"("dir": "basekr", "local": "a/b.kpk")",
    };
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        ServeManifest(std::string(R"({"files": [{"source": "evil.kpk", "size": 4, )") + entry + "}]}");
        // One bad entry refuses the whole manifest, as a parse error. That happens before any file
        // is requested, and although the run is stopped with purge, stale.kpk survives because no
        // list was accepted.
        EXPECT_EQ(Run().error, INSTALL_ERR_MANIFEST_PARSE);
        EXPECT_TRUE(FilesFetched().empty());
        EXPECT_EQ(ReadFile(home.Path() + "/victim.kpk"), "mine");
        EXPECT_TRUE(FileExists(base + "/basekr/stale.kpk"));
    }
}

TEST_F(Installation, AnEmptyDirNamesTheInstallationRoot) {
    Serve("/files/root.bin", "root");
    WriteFile(base + "/other.kpk", "the root keeps its unlisted files");
    ServeManifest(R"({"files": [{"source": "root.bin", "dir": "", "local": "root.bin", "size": 4}]})");
    EXPECT_EQ(Run().error, INSTALL_ERR_NONE);
    EXPECT_EQ(ReadFile(base + "/root.bin"), "root");
    // Listing a file in the root doesn't open the root to cleanup as it would another directory:
    // the unlisted neighbour stays, even with purge on.
    EXPECT_TRUE(FileExists(base + "/other.kpk"));
}

// The temporary file of data.kpk is data.xfer and that of README is README.xfer: listed under
// those names too, each file keeps its own content, whichever comes first.
TEST_F(Installation, AManifestListingATemporaryNameInstallsBoth) {
    const char* names[] = {"data.xfer", "data.kpk", "README.xfer", "README", "data.1.xfer"};
    std::string entries;
    for (const char* name : names) {
        Serve("/files/" + std::string(name), std::string("content of ") + name);
        // The size has to match the served text exactly, or the second round would fetch files
        // that are already in place. For "data.kpk" it is 11 + 8 = 19, the 11 being "content of "
        // with its trailing space.
        entries += std::string(entries.empty() ? "" : ", ") + R"({"source": ")" + name +
                   R"(", "dir": "basekr", "local": ")" + name + R"(", "size": )" +
                   std::to_string(std::string("content of ").size() + std::string(name).size()) + "}";
    }
    for (const char* round : {"fresh install", "the partners installed already"}) {
        SCOPED_TRACE(round);
        ServeManifest(R"({"files": [)" + entries + "]}");
        EXPECT_EQ(Run().error, INSTALL_ERR_NONE);
        for (const char* name : names) EXPECT_EQ(ReadFile(base + "/basekr/" + name), std::string("content of ") + name);
        // Leaves the ".xfer" partners in place for the second round, where fetching data.kpk and
        // README again must not overwrite or remove them.
        unlink((base + "/basekr/data.kpk").c_str());
        unlink((base + "/basekr/README").c_str());
    }
    // The first round fetches all five files, the second just the two that were unlinked.
    EXPECT_EQ(FilesFetched().size(), 5u + 2u);
}

TEST_F(Installation, AManifestThatCannotBeWrittenFailsTheStart) {
    // A directory under the temporary manifest's name keeps it from being opened for writing.
    // Start itself returns the error, so Update isn't called and the server sees no request.
    std::filesystem::create_directories(base + "/manifest.xfer");
    EXPECT_EQ(Run().error, INSTALL_ERR_MANIFEST_WRITE);
    EXPECT_TRUE(nginx.Requests().empty());
}

TEST_F(Installation, AManifestUrlLongerThan255CharactersIsRefusedNotCut) {
    ServeManifest(R"({"files": []})");
    const std::string path = "/game/manifest.json";
    // Makes base URL plus path exactly 255 characters. With a base URL of 21 characters, for
    // example, the path's 19 and the "/" leave 214 for the "x" directory: 21 + 1 + 214 + 19 = 255.
    // The second run adds one "/" to reach 256 and has to fail, where a shortened URL would ask
    // for a different file.
    std::string fits = "/" + std::string(255 - nginx.BaseUrl().size() - path.size() - 1, 'x') + path;
    Serve(fits.substr(0, fits.size() - path.size()) + path, R"({"files": []})");
    EXPECT_EQ(Run(nginx.BaseUrl(), true, fits.c_str()).error, INSTALL_ERR_NONE);
    EXPECT_EQ(Run(nginx.BaseUrl(), true, ("/" + fits).c_str()).error, INSTALL_ERR_MANIFEST_DOWNLOAD);
}

TEST_F(Installation, AnEmptyManifestAnnouncesFourEmptyPassesAndDeletesNothing) {
    // A manifest without a "files" member is valid and has no entries. It isn't an error, all four
    // passes are still announced, and with no directory listed the purge leaves data99.kpk alone.
    ServeManifest("{}");
    WriteFile(base + "/basekr/data99.kpk", "x");
    EXPECT_EQ(Run().error, INSTALL_ERR_NONE);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"start manifest.json 0", "group 1 0 0", "group 2 0 0",
                                                         "group 3 0 0", "group 4 0 0"}));
    EXPECT_TRUE(FileExists(base + "/basekr/data99.kpk"));
}

TEST_F(Installation, StoppingDuringATransferKeepsTheOldFileAndPurgesOnlyWhenAsked) {
    // The file's URL stalls: the run is stopped while it is being fetched.
    const std::string manifest =
        R"({"files": [{"source": "/stall/100", "dir": "basekr", "local": "slow.bin", "size": 5}]})";
    for (bool purge : {false, true}) {
        SCOPED_TRACE(purge ? "purge" : "no purge");
        ServeManifest(manifest);
        // Three bytes against the manifest's 5, so the file counts as stale and is fetched.
        WriteFile(base + "/basekr/slow.bin", "old");
        WriteFile(base + "/basekr/stale.kpk", "unlisted");
        znFileTransferManager::CreateInstance();
        znGameInstallationManager::CreateInstance();
        znGameInstallationManager* updater = znGameInstallationManager::GetInstance();
        // No trailing "/" here, because this manifest's source begins with one; prefix and source
        // are simply joined.
        const std::string prefix = scripted.BaseUrl();
        ASSERT_EQ(updater->Start(nullptr, nginx.BaseUrl().c_str(), prefix.c_str(), "/game/manifest.json",
                                 "manifest.json", nullptr),
                  INSTALL_ERR_NONE);
        int fileIndex = -1, error = 0;
        // Runs passes until the temporary file shows that the transfer has begun. The limit of 300
        // passes, with 2 ms of sleep each, keeps a transfer that doesn't start from looping
        // forever, and the ASSERT after the loop reports it.
        for (int pass = 0; pass < 300 && !FileExists(base + "/basekr/slow.xfer"); ++pass) {
            ASSERT_TRUE(updater->Update(nullptr, fileIndex, error));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(FileExists(base + "/basekr/slow.xfer"));
        // Twenty further passes confirm that the run is still under way, so Stop really interrupts
        // a transfer.
        for (int pass = 0; pass < 20; ++pass) ASSERT_TRUE(updater->Update(nullptr, fileIndex, error));
        updater->Stop(purge);
        znGameInstallationManager::DestroyInstance();
        znFileTransferManager::DestroyInstance();
        // The new content goes to slow.xfer first, so an interrupted download leaves the installed
        // file as it was and just the temporary one is removed. The unlisted stale.kpk goes with
        // purge and stays without it.
        EXPECT_EQ(ReadFile(base + "/basekr/slow.bin"), "old");
        EXPECT_FALSE(FileExists(base + "/basekr/slow.xfer"));
        EXPECT_EQ(FileExists(base + "/basekr/stale.kpk"), !purge);
    }
}

TEST(InstallationProgress, TheCallbackHandsTheReceivedBytesToTheListener) {
    RecordingListener listener;
    // A file has to be started first, or the recording listener would drop the progress report.
    listener.OnFileStart("f", 10);
    EXPECT_EQ(znGameInstallationManager::ProgressCallback(&listener, 10, 4, 0, 0), 0);
    // A null listener is accepted and still answers 0. Nothing is recorded for it, so the list
    // holds just the 4 from the first call, which is the third argument and not the total of 10.
    EXPECT_EQ(znGameInstallationManager::ProgressCallback(nullptr, 10, 5, 0, 0), 0);
    EXPECT_EQ(listener.progress.back(), (std::vector<double>{4}));
}

}  // namespace
