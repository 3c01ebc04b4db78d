// The transfer manager against real loopback servers: nginx for files, the scripted server
// for error answers, stalls, cuts and uploads.
#include "gamefiles/filetransfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "gamefiles/checksum.h"
#include "loopbackservers.h"
#include "packagefixture.h"

namespace {

using packagetest::PackageDir;

// Polls the way the worker thread does until the transfer is over; the status, or -1 when it
// never ends within the time given.
int PollToEnd(znFileTransferManager& manager, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = -1;
    // While the transfer runs, status reads XFER_OK, as the stalled transfer below checks. It is
    // the final result only once PollDownload has returned false.
    while (manager.PollDownload(&status)) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

// A refused start is returned without polling. XFER_CANNOT_CREATE can therefore come from either
// step: from StartDownload when the temporary file cannot be made, or from the last poll when the
// destination cannot be replaced. A checksum of 0 asks for no check.
int Download(znFileTransferManager& manager, const std::string& url, const std::string& destination,
             uint32_t checksum = 0) {
    const int started = manager.StartDownload(url.c_str(), destination.c_str(), checksum);
    if (started != XFER_OK) return started;
    return PollToEnd(manager);
}

bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Opens a run before each test and ends it afterwards, so a test can call Download at once. nginx
// serves what is written under WebRoot(), and the downloads land in dest.
class Transfers : public LoopbackServersTest {
protected:
    void SetUp() override {
        LoopbackServersTest::SetUp();
        manager.BeginDownloads(nullptr, nullptr);
    }
    // Runs even when a failed ASSERT leaves the test early, so a transfer still going is ended
    // before dest is destroyed. Some tests have already ended the run themselves, so a second call
    // has to be harmless.
    void TearDown() override { manager.EndDownloads(); }

    // A package served by nginx as /name, with its checksum.
    uint32_t ServePackage(const std::string& name, const std::string& content) {
        // Besides the text member the zip gets "dir/", an empty directory entry, so the checksum
        // is computed over a package that holds both kinds.
        packages.Python("z = zipfile.ZipFile('p.zip', 'w')\nz.writestr('a.txt', " + Quote(content) +
                        ")\nz.writestr('dir/', '')\nz.close()");
        packages.Scramble("p.zip", "p.kpk");
        packages.Shell("cp p.kpk '" + WebRoot() + "/" + name + "'");
        return ComputePackageChecksum(packages.Path("p.kpk").c_str());
    }
    // Adds the quotes and escapes nothing: the text must hold no quote, backslash or line break.
    static std::string Quote(const std::string& text) { return "'" + text + "'"; }
    std::string Local(const std::string& name) const { return dest.Path() + "/" + name; }

    znFileTransferManager manager;
    TempDir dest;
    PackageDir packages;
};

// The new content is longer than the old, and the temporary name is the destination with its
// extension replaced: file.bin is received as file.xfer, which must be gone at the end.
TEST_F(Transfers, A200AnswerReplacesTheDestinationWhateverItHolds) {
    WriteFile(WebRoot() + "/game/file.bin", "new bytes");
    WriteFile(Local("file.bin"), "old");
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/game/file.bin", Local("file.bin")), XFER_OK);
    EXPECT_EQ(ReadFile(Local("file.bin")), "new bytes");
    EXPECT_FALSE(FileExists(Local("file.xfer")));
}

TEST_F(Transfers, FailedAnswersLeaveTheDestinationAndNoTemporaryFile) {
    struct Case {
        std::string path;
        uint32_t checksum;
        int status;
    } cases[] = {
        {"/status/404", 0, XFER_NOT_FOUND}, {"/status/404", 0x1234, XFER_NOT_FOUND},  // not a checksum mismatch
        {"/status/302", 0, XFER_FAILED},                                              // the redirect is not followed
        {"/status/500", 0, XFER_FAILED},    {"/cut/5000", 0, XFER_FAILED},
    };
    for (const Case& c : cases) {
        // Each answer is tried with and without an old file, since a failure must neither damage
        // an existing destination nor leave a new one behind.
        for (bool present : {true, false}) {
            SCOPED_TRACE(c.path + (present ? " over an old file" : " with no old file"));
            if (present)
                WriteFile(Local("data.kpk"), "old");
            else
                unlink(Local("data.kpk").c_str());
            EXPECT_EQ(Download(manager, scripted.BaseUrl() + c.path, Local("data.kpk"), c.checksum), c.status);
            // ReadFile gives "<missing>" for a file that does not exist, so one comparison covers
            // both situations.
            EXPECT_EQ(ReadFile(Local("data.kpk")), present ? "old" : "<missing>");
            EXPECT_FALSE(FileExists(Local("data.xfer")));
        }
    }
    // Five answers, each with and without an old file, make ten requests: a failed answer is not
    // asked for again.
    EXPECT_EQ(scripted.Requests().size(), 10u);
}

TEST_F(Transfers, ARefusedConnectionFails) {
    // Started only to obtain an address with a free port. Once it is stopped nothing listens
    // there, and the connection is refused.
    ScriptedHttpServer gone;
    std::string error;
    ASSERT_TRUE(gone.Start("", &error)) << error;
    const std::string url = gone.BaseUrl() + "/x.bin";
    gone.Stop();
    EXPECT_EQ(Download(manager, url, Local("x.bin")), XFER_FAILED);
    EXPECT_FALSE(FileExists(Local("x.bin")));
    EXPECT_FALSE(FileExists(Local("x.xfer")));
}

TEST_F(Transfers, PackagesAreInstalledOnlyWithTheExpectedChecksum) {
    const uint32_t checksum = ServePackage("data01.kpk", "package one");
    // A checksum of 0 would switch the check off, and the successful download further down would
    // then prove nothing.
    ASSERT_NE(checksum, 0u);
    WriteFile(Local("data01.kpk"), "old");
    // Flipping the lowest bit gives a value sure to differ from the real one. The transfer itself
    // succeeds, so the mismatch comes from the finished file.
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/data01.kpk", Local("data01.kpk"), checksum ^ 1),
              XFER_CHECKSUM_MISMATCH);
    EXPECT_EQ(ReadFile(Local("data01.kpk")), "old");
    EXPECT_FALSE(FileExists(Local("data01.xfer")));

    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/data01.kpk", Local("data01.kpk"), checksum), XFER_OK);
    EXPECT_EQ(ReadFile(Local("data01.kpk")), ReadFile(WebRoot() + "/data01.kpk"));

    // Not a package at all: checksum 0, which no expected value equals.
    WriteFile(WebRoot() + "/plain.kpk", "not a zip");
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/plain.kpk", Local("plain.kpk"), checksum), XFER_CHECKSUM_MISMATCH);
    EXPECT_FALSE(FileExists(Local("plain.kpk")));
}

TEST_F(Transfers, TemporaryFileThatCannotBeCreatedStartsNothing) {
    WriteFile(WebRoot() + "/f.bin", "x");
    // The temporary file is created inside StartDownload, before anything is sent. A missing
    // directory is thus reported at once, and nginx's log stays empty.
    EXPECT_EQ(manager.StartDownload((nginx.BaseUrl() + "/f.bin").c_str(), Local("missing-dir/f.bin").c_str(), 0),
              XFER_CANNOT_CREATE);
    int status = -1;
    // With no transfer running, the poll returns false and still writes status, turning the -1
    // into XFER_OK. A caller must therefore keep the error StartDownload returned, as Download
    // does.
    EXPECT_FALSE(manager.PollDownload(&status));  // nothing runs, nothing to report
    EXPECT_EQ(status, XFER_OK);
    EXPECT_EQ(nginx.Requests().size(), 0u);
    // The manager is usable afterwards.
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/f.bin", Local("f.bin")), XFER_OK);
}

TEST_F(Transfers, ADestinationThatCannotBeReplacedKeepsItsContentAndReportsIt) {
    WriteFile(WebRoot() + "/f.bin", "x");
    // Makes f.bin a directory with a file in it. The download itself goes through, and only the
    // last step, putting a file in the directory's place, can fail.
    WriteFile(Local("f.bin/inside"), "kept");
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/f.bin", Local("f.bin")), XFER_CANNOT_CREATE);
    EXPECT_TRUE(IsDirectory(Local("f.bin")));
    EXPECT_EQ(ReadFile(Local("f.bin/inside")), "kept");
    EXPECT_FALSE(FileExists(Local("f.xfer")));
}

TEST_F(Transfers, AShortWriteFailsTheDownload) {
    WriteFile(WebRoot() + "/big.bin", std::string(1 << 20, 'b'));
    WriteFile(Local("big.bin"), "old");
    // A file-size limit stands in for a full disk.
    struct sigaction ignore {
    }, old{};
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit returns an error instead, much as it would on a full disk.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit limit{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. At 64 KiB the
    // 1 MiB file fails after a sixteenth of its bytes.
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The limit holds for every file this process writes, so the status is kept and checked only
    // after the limit and the signal action are restored.
    const int status = Download(manager, nginx.BaseUrl() + "/big.bin", Local("big.bin"));
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(status, XFER_FAILED);
    EXPECT_EQ(ReadFile(Local("big.bin")), "old");
    EXPECT_FALSE(FileExists(Local("big.xfer")));
}

TEST_F(Transfers, EndDuringAStalledTransferDeletesTheTemporaryFile) {
    WriteFile(Local("s.bin"), "old");
    ASSERT_EQ(manager.StartDownload((scripted.BaseUrl() + "/stall/1000").c_str(), Local("s.bin").c_str(), 0), XFER_OK);
    int status = -1;
    // Each poll returns at once; the stalled body never ends the transfer.
    const auto start = std::chrono::steady_clock::now();
    // The sleeps alone take 200 times 2 ms, or 0.4 s. The 5 s bound leaves about 23 ms for each
    // poll, which a poll that waited for data would soon exceed.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(manager.PollDownload(&status));
        EXPECT_EQ(status, XFER_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(FileExists(Local("s.xfer")));
    // Ending the run abandons the transfer: its temporary file is deleted and the destination is
    // not touched. TearDown then ends the run a second time.
    manager.EndDownloads();
    EXPECT_FALSE(FileExists(Local("s.xfer")));
    EXPECT_EQ(ReadFile(Local("s.bin")), "old");
}

// Both destinations give x.xfer, since the extension is replaced. The first transfer must have let
// go of that name before the second starts.
TEST_F(Transfers, FilesSharingATemporaryNameFollowOneAnother) {
    WriteFile(WebRoot() + "/x.kpk", "package");
    WriteFile(WebRoot() + "/x.json", "{}");
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/x.kpk", Local("x.kpk")), XFER_OK);
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/x.json", Local("x.json")), XFER_OK);
    EXPECT_EQ(ReadFile(Local("x.kpk")), "package");
    EXPECT_EQ(ReadFile(Local("x.json")), "{}");
}

// Replacing the extension here would make the temporary name equal to the destination, so .xfer is
// added instead: d.xfer is received as d.xfer.xfer.
TEST_F(Transfers, ADestinationEndingInXferKeepsItsDownload) {
    WriteFile(WebRoot() + "/d.xfer", "payload");
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/d.xfer", Local("d.xfer")), XFER_OK);
    EXPECT_EQ(ReadFile(Local("d.xfer")), "payload");
    EXPECT_FALSE(FileExists(Local("d.xfer.xfer")));
}

TEST_F(Transfers, ATemporaryFileNeverReplacesAnotherFile) {
    WriteFile(WebRoot() + "/x.kpk", "package");
    WriteFile(WebRoot() + "/README", "read me");
    for (const char* other : {"x.xfer", "README.xfer"}) WriteFile(Local(other), std::string("kept: ") + other);
    // A link to an existing file counts as a taken name too: writing through it would overwrite
    // x.xfer. With x.xfer and x.1.xfer both passed over, x.kpk is received as x.2.xfer.
    symlink(Local("x.xfer").c_str(), Local("x.1.xfer").c_str());
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/x.kpk", Local("x.kpk")), XFER_OK);
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/README", Local("README")), XFER_OK);
    EXPECT_EQ(ReadFile(Local("x.kpk")), "package");
    EXPECT_EQ(ReadFile(Local("README")), "read me");
    EXPECT_EQ(ReadFile(Local("x.xfer")), "kept: x.xfer");
    EXPECT_EQ(ReadFile(Local("README.xfer")), "kept: README.xfer");
    // These are the names the two downloads had to move on to. They must be gone once the files
    // are in place.
    EXPECT_FALSE(FileExists(Local("x.2.xfer")));
    EXPECT_FALSE(FileExists(Local("README.1.xfer")));
}

TEST_F(Transfers, ReservedTemporaryNamesArePassedOverUntilTheRunEnds) {
    WriteFile(WebRoot() + "/x.kpk", "package");
    // The predicate is asked about each candidate name. With x.xfer reserved, the download goes on
    // to x.1.xfer although no file called x.xfer exists.
    manager.ReserveTempPaths([&](const std::string& path) { return path == Local("x.xfer"); });
    ASSERT_EQ(manager.StartDownload((nginx.BaseUrl() + "/x.kpk").c_str(), Local("x.kpk").c_str(), 0), XFER_OK);
    EXPECT_TRUE(FileExists(Local("x.1.xfer")));
    EXPECT_FALSE(FileExists(Local("x.xfer")));
    EXPECT_EQ(PollToEnd(manager), XFER_OK);
    EXPECT_EQ(ReadFile(Local("x.kpk")), "package");
    EXPECT_FALSE(FileExists(Local("x.1.xfer")));
    // Ending the run drops the reservation, so in the next run the same destination gets x.xfer
    // again. The stalled answer keeps that transfer open until TearDown.
    manager.EndDownloads();
    manager.BeginDownloads(nullptr, nullptr);
    ASSERT_EQ(manager.StartDownload((scripted.BaseUrl() + "/stall/1000").c_str(), Local("x.kpk").c_str(), 0), XFER_OK);
    EXPECT_TRUE(FileExists(Local("x.xfer")));
}

TEST_F(Transfers, ANameWithoutADotIsDownloadedInItsOwnDirectory) {
    TempHome home;
    // The only dot in this part of the path is in a directory name. A search for the extension
    // across the whole path would cut there and give .xfer in the home directory, the file written
    // below.
    const std::string directory = home.Path() + "/.skarvel/skarvel/basekr";
    // The file itself plays no part; writing it creates the directory, which the download needs to
    // exist.
    WriteFile(directory + "/placeholder", "");
    WriteFile(home.Path() + "/.xfer", "the user's own file");
    WriteFile(WebRoot() + "/README", "read me");
    EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/README", directory + "/README"), XFER_OK);
    EXPECT_EQ(ReadFile(directory + "/README"), "read me");
    EXPECT_FALSE(FileExists(directory + "/README.xfer"));
    EXPECT_EQ(ReadFile(home.Path() + "/.xfer"), "the user's own file");
}

TEST_F(Transfers, OneConnectionCarriesEveryFileOfARun) {
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        WriteFile(WebRoot() + "/" + name, name);
        EXPECT_EQ(Download(manager, nginx.BaseUrl() + "/" + name, Local(name)), XFER_OK);
    }
    // One entry per request, naming the connection it came over. Three equal entries mean the
    // connection was kept open from file to file.
    const std::vector<std::string> connections = nginx.Connections(3);
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_EQ(connections[1], connections[2]);
}

struct ProgressLog {
    std::vector<double> received;
    // Has the shape of a libcurl progress callback: total and received bytes of the download, then
    // the same pair for the upload. It returns 0 because libcurl aborts the transfer on other
    // values.
    static int Record(void* data, double, double now, double, double) {
        auto* log = static_cast<ProgressLog*>(data);
        if (log) log->received.push_back(now);
        return 0;
    }
};

TEST(TransferProgress, TheRunsProgressFunctionSeesEveryFileAndTheFirstSettingsStay) {
    TempDir web, dest;
    NginxServer nginx;
    std::string error;
    ASSERT_TRUE(nginx.Start(web.Path(), &error)) << error;
    WriteFile(web.Path() + "/big.bin", std::string(300000, 'p'));
    ProgressLog first, second;
    znFileTransferManager manager;
    manager.BeginDownloads(ProgressLog::Record, &first);
    // The run is already open, so this call must not redirect the progress: second stays empty to
    // the end.
    manager.BeginDownloads(ProgressLog::Record, &second);  // changes nothing
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Download(manager, nginx.BaseUrl() + "/big.bin", dest.Path() + "/big.bin"), XFER_OK);
    manager.EndDownloads();
    EXPECT_TRUE(second.received.empty());
    ASSERT_FALSE(first.received.empty());
    EXPECT_EQ(first.received.back(), 300000.0);
    // The full count must appear at least twice, once for each of the two downloads, so the
    // progress function is still in place for the second file.
    EXPECT_GE(std::count(first.received.begin(), first.received.end(), 300000.0), 2);
    // Only the first two counts are compared, because the count starts again with the second file.
    // The check above has made sure that there are two.
    EXPECT_TRUE(std::is_sorted(first.received.begin(), first.received.begin() + 2));
}

// 2000 characters go in and the first 1023 are kept. A null argument leaves the earlier text
// standing instead of clearing it.
TEST(TransferManager, UserAgentIsCutTo1023Characters) {
    znFileTransferManager manager;
    EXPECT_STREQ(manager.GetUserAgent(), "");
    manager.SetUserAgent(std::string(2000, 'u').c_str());
    EXPECT_EQ(std::string(manager.GetUserAgent()), std::string(1023, 'u'));
    manager.SetUserAgent(nullptr);
    EXPECT_EQ(std::string(manager.GetUserAgent()).size(), 1023u);
}

// GetInstance does not create anything, so it gives null before CreateInstance and after
// DestroyInstance. The first check needs a process in which no other test has left an instance
// behind. Creating or destroying twice in a row changes nothing.
TEST(TransferManager, TheProcessWideInstanceIsCreatedOnce) {
    EXPECT_EQ(znFileTransferManager::GetInstance(), nullptr);
    znFileTransferManager::CreateInstance();
    znFileTransferManager* first = znFileTransferManager::GetInstance();
    znFileTransferManager::CreateInstance();
    EXPECT_EQ(znFileTransferManager::GetInstance(), first);
    znFileTransferManager::DestroyInstance();
    EXPECT_EQ(znFileTransferManager::GetInstance(), nullptr);
    znFileTransferManager::DestroyInstance();
}

// A request given its own text again (a retry that sets the same URL) keeps it.
TEST(TransferRequest, TakesItsOwnTextsAgain) {
    znTransferReq request;
    request.SetUrl("http://127.0.0.1/game/manifest.json");
    request.SetUserAgent("Skarvel");
    request.SetDestination("/h/.skarvel/skarvel/basekr/data01.kpk");
    // The argument now points at the text the request itself holds. A setter that released or
    // cleared the old text before copying would read what it had just lost. SetDestination also
    // has to work out tempPath anew from that text.
    request.SetUrl(request.url);
    request.SetUserAgent(request.userAgent);
    request.SetDestination(request.destination);
    EXPECT_STREQ(request.url, "http://127.0.0.1/game/manifest.json");
    EXPECT_STREQ(request.userAgent, "Skarvel");
    EXPECT_STREQ(request.destination, "/h/.skarvel/skarvel/basekr/data01.kpk");
    EXPECT_STREQ(request.tempPath, "/h/.skarvel/skarvel/basekr/data01.xfer");
}

TEST(TransferRequest, TemporaryNames) {
    // The extension is what follows the last dot of the last path component. It is replaced by
    // .xfer, unless the dot is the name's first character or the extension is already .xfer; then,
    // as with no dot at all, .xfer is added.
    struct Case {
        const char* destination;
        const char* temp;
    } cases[] = {
        {"/h/.skarvel/skarvel/basekr/data01.kpk", "/h/.skarvel/skarvel/basekr/data01.xfer"},
        {"/h/.skarvel/skarvel/manifest.json", "/h/.skarvel/skarvel/manifest.xfer"},
        {"/h/.skarvel/skarvel/basekr/README", "/h/.skarvel/skarvel/basekr/README.xfer"},  // never up the path
        {"a.b/c", "a.b/c.xfer"},
        {"README", "README.xfer"},
        {".profile", ".profile.xfer"},
        {"/h/basekr/.profile", "/h/basekr/.profile.xfer"},
        {"/h/basekr/archive.tar.gz", "/h/basekr/archive.tar.xfer"},
        {"/h/basekr/data.xfer", "/h/basekr/data.xfer.xfer"},
        {"/h/basekr/.xfer", "/h/basekr/.xfer.xfer"},
    };
    // One request serves all the cases, so each SetDestination must fully replace the names of the
    // one before. A fresh request has index -1 and checksum 0, which means no check.
    znTransferReq request;
    EXPECT_EQ(request.index, -1);
    EXPECT_EQ(request.checksum, 0u);
    for (const Case& c : cases) {
        request.SetDestination(c.destination);
        EXPECT_STREQ(request.destination, c.destination);
        EXPECT_STREQ(request.tempPath, c.temp) << c.destination;
    }
}

TEST(TransferRequest, FurtherTemporaryNamesStayBesideTheDestination) {
    znTransferReq request;
    // Reserves one name in the middle of a series and one at its start. For data.kpk the names run
    // data.xfer, then data.2.xfer, as data.1.xfer is passed over; other.bin starts at
    // other.1.xfer.
    request.reservedTemp = [](const std::string& path) {
        return path == "/h/b/data.1.xfer" || path == "/h/b/other.xfer";
    };
    struct Case {
        const char* destination;
        std::vector<std::string> temps;  // the first name, then what NextTempPath gives
    } cases[] = {
        {"/h/b/data.kpk", {"/h/b/data.xfer", "/h/b/data.2.xfer", "/h/b/data.3.xfer"}},
        {"/h/b/README", {"/h/b/README.xfer", "/h/b/README.1.xfer"}},
        {"/h/b/data.xfer", {"/h/b/data.xfer.xfer", "/h/b/data.xfer.1.xfer"}},
        {"/h/b/other.bin", {"/h/b/other.1.xfer", "/h/b/other.2.xfer"}},  // the first name is reserved
    };
    for (const Case& c : cases) {
        // Starts the numbering afresh: README begins without a number although data.kpk had
        // reached 3.
        request.SetDestination(c.destination);
        for (size_t i = 0; i < c.temps.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(request.NextTempPath());
            }
            EXPECT_STREQ(request.tempPath, c.temps[i].c_str()) << c.destination;
        }
    }
    // With every name refused the search must give up rather than go on for ever. It leaves
    // tempPath null, and NextTempPath returns false.
    request.reservedTemp = [](const std::string&) { return true; };
    request.SetDestination("/h/b/data.kpk");
    EXPECT_EQ(request.tempPath, nullptr);
    EXPECT_FALSE(request.NextTempPath());
}

// Takes the manager through a whole upload. A test has to write crash.txt and crash.dmp into files
// before it calls Upload, since two of the form's parts are read from them.
class Uploads : public LoopbackServersTest {
protected:
    // Uploads to path and returns the final status.
    int Upload(znFileTransferManager& manager, const std::string& url) {
        // The order matters: BeginUpload opens the form, the parts arrive in the order they are
        // added, and StartUpload sends them. For XFER_FORM_FILECONTENT the last argument is the
        // path of the file whose content becomes the field's value.
        EXPECT_TRUE(manager.BeginUpload(url.c_str()));
        EXPECT_TRUE(manager.AddFormPart(XFER_FORM_COPYCONTENTS, "description", "it crashed"));
        EXPECT_TRUE(manager.AddFormPart(XFER_FORM_FILECONTENT, "report", (files.Path() + "/crash.txt").c_str()));
        EXPECT_TRUE(manager.AddFormPart(XFER_FORM_FILECONTENT, "dump", (files.Path() + "/crash.dmp").c_str()));
        EXPECT_TRUE(manager.StartUpload());
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager.PollUpload(&status) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reached after a timeout as well, so the upload is closed in either case and the manager
        // can be used for another.
        manager.EndUpload();
        return status;
    }
    TempDir files;
};

TEST_F(Uploads, TheFormArrivesWithItsThreeFieldsInOrder) {
    // The length is given because the bytes include a NUL, at which a plain C string would end.
    // The line break followed by two dashes resembles the start of a multipart boundary and must
    // arrive as data.
    const std::string dump("MDMP\0\x01\x02\r\n--\xff", 12);
    WriteFile(files.Path() + "/crash.txt", "report text\n");
    WriteFile(files.Path() + "/crash.dmp", dump);
    znFileTransferManager manager;
    manager.SetUserAgent("session-ua");
    EXPECT_EQ(Upload(manager, scripted.BaseUrl() + "/upload"), XFER_OK);
    const std::vector<RecordedUpload> uploads = scripted.Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].userAgent, "session-ua");
    ASSERT_EQ(uploads[0].parts.size(), 3u);
    EXPECT_EQ(uploads[0].parts[0].name, "description");
    EXPECT_EQ(uploads[0].parts[0].content, "it crashed");
    EXPECT_EQ(uploads[0].parts[1].name, "report");
    EXPECT_EQ(uploads[0].parts[1].content, "report text\n");
    EXPECT_EQ(uploads[0].parts[1].filename, "");  // a field, not a file
    EXPECT_EQ(uploads[0].parts[2].name, "dump");
    EXPECT_EQ(uploads[0].parts[2].content, dump);
}

TEST_F(Uploads, TheHttpStatusPlaysNoPartButAnUnreachableServerFails) {
    WriteFile(files.Path() + "/crash.txt", "r");
    WriteFile(files.Path() + "/crash.dmp", "d");
    znFileTransferManager manager;
    // The form was delivered and answered, and that is all XFER_OK says about an upload. A
    // download answered with 500 gives XFER_FAILED.
    EXPECT_EQ(Upload(manager, scripted.BaseUrl() + "/upload/500"), XFER_OK);
    // The address is taken while the server still runs; after Stop the same URL has nobody
    // listening.
    const std::string url = scripted.BaseUrl() + "/upload";
    scripted.Stop();
    EXPECT_EQ(Upload(manager, url), XFER_FAILED);
}

TEST_F(Uploads, AbandoningBetweenPollsAndUnknownKindsAreSafe) {
    znFileTransferManager manager;
    ASSERT_TRUE(manager.BeginUpload((scripted.BaseUrl() + "/upload").c_str()));
    // A kind other than the two XFER_FORM ones is turned down, and the form stays usable: the next
    // part is accepted and the upload starts.
    EXPECT_FALSE(manager.AddFormPart(1 /* CURLFORM_COPYNAME */, "x", "y"));
    EXPECT_TRUE(manager.AddFormPart(XFER_FORM_COPYCONTENTS, "description", "d"));
    ASSERT_TRUE(manager.StartUpload());
    int status = -1;
    // A single poll leaves the upload at whatever point it has reached, so the status is not
    // checked. EndUpload has to cope with an upload that is still under way.
    manager.PollUpload(&status);
    manager.EndUpload();
}

TEST_F(Transfers, OfferedBlockingDownloadReplacesOnlyOnSuccess) {
    WriteFile(WebRoot() + "/now.bin", "fresh");
    WriteFile(Local("now.bin"), "old");
    EXPECT_TRUE(manager.DownloadNow((nginx.BaseUrl() + "/now.bin").c_str(), Local("now.bin").c_str(), nullptr));
    EXPECT_EQ(ReadFile(Local("now.bin")), "fresh");
    // Neither a 404 nor a body cut short may touch the file the first call installed. The result
    // is a plain bool, so the two failures look alike to the caller.
    EXPECT_FALSE(manager.DownloadNow((scripted.BaseUrl() + "/status/404").c_str(), Local("now.bin").c_str(), nullptr));
    EXPECT_FALSE(manager.DownloadNow((scripted.BaseUrl() + "/cut/100").c_str(), Local("now.bin").c_str(), nullptr));
    EXPECT_EQ(ReadFile(Local("now.bin")), "fresh");
    EXPECT_FALSE(FileExists(Local("now.xfer")));
}

TEST_F(Transfers, OfferedAsyncDownloadRunsOnItsOwnThread) {
    WriteFile(WebRoot() + "/async.bin", std::string(100000, 'a'));
    const int position =
        manager.StartAsyncDownload((nginx.BaseUrl() + "/async.bin").c_str(), Local("async.bin").c_str(), nullptr);
    // The returned position is the handle IsAsyncRunning takes; the first download gets 0.
    ASSERT_EQ(position, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manager.IsAsyncRunning(position) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(manager.IsAsyncRunning(position));
    EXPECT_EQ(ReadFile(Local("async.bin")), std::string(100000, 'a'));
    // Positions that were not handed out, beyond the end or negative, simply count as not running.
    EXPECT_FALSE(manager.IsAsyncRunning(7));
    EXPECT_FALSE(manager.IsAsyncRunning(-1));

    // One still running when the manager goes is waited for, not left writing freed memory.
    auto* other = new znFileTransferManager;
    EXPECT_EQ(other->StartAsyncDownload((scripted.BaseUrl() + "/cut/50000").c_str(), Local("cut.bin").c_str(), nullptr),
              0);
    delete other;
    EXPECT_FALSE(FileExists(Local("cut.bin")));
}

}  // namespace
