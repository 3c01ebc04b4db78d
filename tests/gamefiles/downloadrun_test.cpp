// Download runs end to end: a page in the test host loads the built plug-in, calls
// "SetDeveloperRoot" and "StartDownloads", and receives the run's page events while nginx
// serves a manifest and packages made with kpktool, in a temporary HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gamefiles/checksum.h"
#include "loopbackservers.h"
#include "packagefixture.h"
#include "testhost.h"

namespace {

using testhost::Event;
using testhost::Value;

// SetUp defines these names on the page before page.New(). PumpUntil, HasError and the builders
// below match the same spellings, so a renamed event has to change in all of those places.
const char* const DOWNLOAD_EVENTS[] = {"OnFileXferStarted", "OnFileXferUpdate", "OnFileXferDone", "OnDownloadGroup",
                                       "OnDownloadError"};

// Carries the file's "local" name, not its "source": the entry with source none.kpk and local
// n.kpk is announced as n.kpk. The manifest itself is announced with size 0, as it is fetched
// before any size is known.
Event Started(const std::string& name, double size) {
    return Event("OnFileXferStarted", {Value::String(name), Value::Double(size)});
}
// Pass 1 takes the files grouped zn_minset, pass 2 those grouped zn_baseset and pass 3 those with
// no group. A pass with nothing to fetch is still reported, with zeros, and Group(4, 0, 0) closes
// a run that succeeds.
Event Group(int pass, int files, double bytes) {
    return Event("OnDownloadGroup", {Value::Int32(pass), Value::Int32(files), Value::Double(bytes)});
}
// The codes expected below: 6 when the manifest is not served, 7 when it cannot be used, 10 when a
// temporary file cannot be created, 11 when a file is not found, 12 when its checksum differs.
Event Error(int code) { return Event("OnDownloadError", {Value::Int32(code)}); }
// How many progress events arrive depends on timing, so expected lists hold this one entry for a
// whole run of them. The asterisk keeps it apart from the real event name.
const Event UPDATES("OnFileXferUpdate*");
const Event DONE("OnFileXferDone", {Value::Int32(0)});

// Each test writes files under WebRoot(), starts a run through the page and compares the folded
// event list with an exact expected one, then looks at the files under base and at the requests
// nginx logged.
class DownloadRun : public LoopbackServersTest {
protected:
    void SetUp() override {
        LoopbackServersTest::SetUp();
        page.Define({"OnPluginReady"});
        for (const char* name : DOWNLOAD_EVENTS) page.Define(name);
        ASSERT_EQ(page.New(), 0);
        ASSERT_TRUE(page.Call("SetDeveloperRoot", {Value::String("e2e")}).ok);
        // Drops whatever arrived while the plug-in was set up, so that the first list PumpUntil
        // returns begins with the run's own events.
        page.TakeEvents();
        base = home.Path() + "/.skarvel/e2e";
    }

    void StartDownloads() {
        // The first address is where the game's manifest is found, below /game/; the second is the
        // prefix put before each "source". The 0 expected back tells only that the run was
        // started: the failing runs return it too and report their error later as an event.
        const testhost::Result r =
            page.Call("StartDownloads", {Value::String(nginx.BaseUrl()), Value::String(nginx.BaseUrl() + "/files/")});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, Value::Int32(0));
    }

    // Calls "NoOp" the way a page keeps its events coming, until done says so, then once more
    // a little later. Runs of progress events are folded into one UPDATES entry; lastUpdate
    // keeps the last received count of each file.
    std::vector<Event> PumpUntil(const std::function<bool(const std::vector<Event>&)>& done) {
        std::vector<Event> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Once done is satisfied, one more round is made after 150 ms. An event sent too late or
        // once too often thus still gets into the list and fails the comparison.
        bool finishing = false;
        for (;;) {
            EXPECT_TRUE(page.Call("NoOp").ok);
            for (const Event& e : page.TakeEvents()) {
                if (e.name == "OnFileXferUpdate") {
                    // Folds neighbours only. A Started or DONE between two runs of updates gives
                    // two entries, so the list still shows which file made progress.
                    if (events.empty() || !(events.back() == UPDATES)) events.push_back(UPDATES);
                    lastUpdate.back() = e.args.at(0).number;
                    continue;
                }
                // Opens a new slot for this file, which the updates that follow overwrite. A file
                // that fails before its first update, such as one whose temporary file cannot be
                // created, keeps the -1.
                if (e.name == "OnFileXferStarted") lastUpdate.push_back(-1);
                events.push_back(e);
            }
            if (finishing) return events;
            if (done(events)) {
                finishing = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            } else if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run does not end";
                return events;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Looks at the last event alone, which suffices because an error ends the run. Anything sent
    // after it would turn up in PumpUntil's extra round.
    static bool HasError(const std::vector<Event>& events) {
        return !events.empty() && events.back().name == "OnDownloadError";
    }
    // Filters nginx's request log, where a space comes before the path. The manifest is under
    // /game/ and is not counted. The log goes on growing through a test, so an unchanged count
    // after a second run means that nothing more was fetched.
    std::vector<std::string> FilesFetched() const {
        std::vector<std::string> fetched;
        for (const std::string& line : nginx.Requests())
            if (line.find(" /files/") != std::string::npos) fetched.push_back(line);
        return fetched;
    }
    // Builds a one-member zip, scrambles it into a package and serves a copy below /files/. The
    // member text is pasted between single quotes in Python source, so it must hold no quote,
    // backslash or line break. p.zip and p.kpk are reused by each call.
    uint32_t ServePackage(const std::string& name, const std::string& member) {
        packages.Python("z = zipfile.ZipFile('p.zip', 'w')\nz.writestr('m.txt', '" + member + "')\nz.close()");
        packages.Scramble("p.zip", "p.kpk");
        WriteFile(WebRoot() + "/files/" + name, ReadFile(packages.Path("p.kpk")));
        return ComputePackageChecksum(packages.Path("p.kpk").c_str());
    }
    void ServeManifest(const std::string& json) { WriteFile(WebRoot() + "/game/manifest.json", json); }

    // Declared before page, so it is constructed first and destroyed last: the page lives wholly
    // within the temporary HOME.
    TempHome home;
    std::string base;
    testhost::Page page{"http://www.skarvel.test/play"};
    packagetest::PackageDir packages;
    // One slot per started file, the manifest included. Nothing clears it between runs, so a test
    // has to compare it before it starts another run.
    std::vector<double> lastUpdate;
};

TEST_F(DownloadRun, AFreshInstallThenASecondRunThatFetchesNothing) {
    const uint32_t checksum = ServePackage("data01.kpk", "minimal set");
    // The size of the zip is read back rather than written down, since the manifest entry and the
    // expected events both need the exact figure.
    const double packageSize = static_cast<double>(ReadFile(WebRoot() + "/files/data01.kpk").size());
    WriteFile(WebRoot() + "/files/base.bin", std::string(3000, 'b'));
    WriteFile(WebRoot() + "/files/content.bin", std::string(500, 'c'));
    ServeManifest(R"({"files": [
        {"source": "data01.kpk", "dir": "basekr", "local": "data01.kpk", "size": )" +
                  std::to_string(static_cast<long>(packageSize)) + R"(, "chksum": )" + std::to_string(checksum) +
                  R"(, "groups": ["zn_minset"]},
        {"source": "base.bin", "dir": "basekr", "local": "base.bin", "size": 3000, "groups": ["zn_baseset"]},
        {"source": "content.bin", "dir": "basekr", "local": "content.bin", "size": 500}
    ]})");
    // Neither file is in the manifest, yet the run is to delete the unlisted package and leave the
    // settings file alone.
    WriteFile(base + "/basekr/old.kpk", "no longer listed");
    WriteFile(base + "/basekr/user.cfg", "settings stay");

    StartDownloads();
    // Waits for the deletion of old.kpk instead of an event; PumpUntil's extra round then collects
    // the events still on their way.
    std::vector<Event> events =
        PumpUntil([&](const std::vector<Event>&) { return !FileExists(base + "/basekr/old.kpk"); });
    EXPECT_EQ(events, (std::vector<Event>{
                          Started("manifest.json", 0),
                          UPDATES,
                          Group(1, 1, packageSize),
                          Started("data01.kpk", packageSize),
                          UPDATES,
                          DONE,
                          Group(2, 1, 3000),
                          Started("base.bin", 3000),
                          UPDATES,
                          DONE,
                          Group(3, 1, 500),
                          Started("content.bin", 500),
                          UPDATES,
                          DONE,
                          Group(4, 0, 0),
                      }));
    // The first slot, the manifest's, is compared with itself and so left open. The other three
    // must have reached the full size of their files.
    EXPECT_EQ(lastUpdate, (std::vector<double>{lastUpdate[0], packageSize, 3000, 500}));
    EXPECT_EQ(ReadFile(base + "/basekr/data01.kpk"), ReadFile(WebRoot() + "/files/data01.kpk"));
    EXPECT_EQ(ReadFile(base + "/basekr/content.bin"), std::string(500, 'c'));
    EXPECT_EQ(ReadFile(base + "/basekr/user.cfg"), "settings stay");
    EXPECT_EQ(FilesFetched().size(), 3u);

    StartDownloads();
    int groups = 0;
    // This time there is nothing to delete, so the end is recognised by the fourth group event.
    events = PumpUntil([&](const std::vector<Event>& seen) {
        groups = static_cast<int>(
            std::count_if(seen.begin(), seen.end(), [](const Event& e) { return e.name == "OnDownloadGroup"; }));
        return groups == 4;
    });
    EXPECT_EQ(events, (std::vector<Event>{Started("manifest.json", 0), UPDATES, Group(1, 0, 0), Group(2, 0, 0),
                                          Group(3, 0, 0), Group(4, 0, 0)}));
    EXPECT_EQ(FilesFetched().size(), 3u);
}

TEST_F(DownloadRun, EachFailureKindReachesThePageWithItsCode) {
    // This is the checksum of good.kpk. The mismatch case below pairs it with other.kpk, a proper
    // package with different content.
    const uint32_t checksum = ServePackage("good.kpk", "good");
    ServePackage("other.kpk", "other");
    // A regular file named like the "dir" of the last case, so no file can be created beneath it.
    WriteFile(base + "/blocked", "a file where the directory would go");
    // The expected list shows how far each run gets. The entries have no "groups", so passes 1 and
    // 2 are empty and the file is announced in pass 3; no DONE or fourth group follows an error.
    struct Case {
        const char* what;
        std::string manifest;  // empty: none served
        std::vector<Event> expected;
    } cases[] = {
        {"manifest 404", "", {Started("manifest.json", 0), UPDATES, Error(6)}},
        {"manifest unreadable",
         R"({"files": [{"source": "good.kpk", "dir": "basekr"}]})",
         {Started("manifest.json", 0), UPDATES, Error(7)}},
        {"file 404",
         R"({"files": [{"source": "none.kpk", "dir": "basekr", "local": "n.kpk", "size": 4}]})",
         {Started("manifest.json", 0), UPDATES, Group(1, 0, 0), Group(2, 0, 0), Group(3, 1, 4), Started("n.kpk", 4),
          UPDATES, Error(11)}},
        {"checksum mismatch",
         R"({"files": [{"source": "other.kpk", "dir": "basekr", "local": "g.kpk", "size": 7, "chksum": )" +
             std::to_string(checksum) + "}]}",
         {Started("manifest.json", 0), UPDATES, Group(1, 0, 0), Group(2, 0, 0), Group(3, 1, 7), Started("g.kpk", 7),
          UPDATES, Error(12)}},
        {"temporary file not creatable",
         R"({"files": [{"source": "good.kpk", "dir": "blocked", "local": "g.kpk", "size": 7}]})",
         {Started("manifest.json", 0), UPDATES, Group(1, 0, 0), Group(2, 0, 0), Group(3, 1, 7), Started("g.kpk", 7),
          Error(10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the manifest of the case before, so that a case with an empty manifest really
        // gets a 404. The same page runs all the cases, which also shows that a new run can start
        // after a failed one.
        std::filesystem::remove(WebRoot() + "/game/manifest.json");
        if (!c.manifest.empty()) ServeManifest(c.manifest);
        StartDownloads();
        EXPECT_EQ(PumpUntil(HasError), c.expected);
        EXPECT_FALSE(FileExists(base + "/basekr/g.kpk"));
    }
}

}  // namespace
