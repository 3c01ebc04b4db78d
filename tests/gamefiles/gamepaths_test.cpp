/*
 * Exercises the path, directory, search, check and cleanup functions of gamepaths.h against real
 * files in temporary directories. Tests of the path getters run under a temporary HOME and compare
 * whole strings, with an empty string standing for refusal. The file tests first lay out a small
 * tree, then make the call, then look at the disk as well as the return value, because several
 * functions delete or create files as a side effect. Manifest entries built in memory steer the
 * check and cleanup tests.
 */
#include "gamefiles/gamepaths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gamefiles/checksum.h"
#include "gamefiles/manifest.h"
#include "packagefixture.h"
#include "tempdir.h"

namespace {

// Follows links, as stat does, so a link to a directory counts as a directory; a path that can't
// be examined counts as none.
bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(GamePaths, BaseAndHomeFollowHomeAndTheDeveloperRoot) {
    TempHome home;
    const std::string h = home.Path();
    // A null root selects the default "skarvel", a named root replaces that last component, and
    // the home path is the base path plus "/home".
    EXPECT_EQ(GetBasePath(nullptr), h + "/.skarvel/skarvel");
    EXPECT_EQ(GetHomePath(nullptr), h + "/.skarvel/skarvel/home");
    EXPECT_EQ(GetBasePath("focus"), h + "/.skarvel/focus");
    EXPECT_EQ(GetHomePath("focus"), h + "/.skarvel/focus/home");
    // A given but empty root is the hidden directory itself.
    EXPECT_EQ(GetBasePath(""), h + "/.skarvel/");
}

TEST(GamePaths, RootsThatLeaveTheHiddenDirectoryAreRefused) {
    TempHome home;
    // Both getters answer with an empty string, so a caller has to test for it before appending a
    // file name. "a/b" would stay inside the hidden directory but is refused too: a root has to be
    // a single path component.
    for (const char* root : {"..", ".", "a/b", "/etc", "../x"}) {
        EXPECT_EQ(GetBasePath(root), "") << root;
        EXPECT_EQ(GetHomePath(root), "") << root;
    }
}

TEST(GamePaths, UnsetHomeFallsBackToThePasswordDatabase) {
    TempHome home;
    unsetenv("HOME");
    // The expected directory comes from the account running the test, so no user name or home
    // location is assumed. HOME set to "" has to lead to the same place as HOME unset; otherwise
    // the base would start at the file system root, as "/.skarvel/skarvel".
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(GetBasePath(nullptr), std::string(entry->pw_dir) + "/.skarvel/skarvel");
    setenv("HOME", "", 1);
    EXPECT_EQ(GetBasePath(nullptr), std::string(entry->pw_dir) + "/.skarvel/skarvel");
}

TEST(GamePaths, PathsLongerThanTheLimitAreRefusedNotCut) {
    TempHome home;
    const std::string suffix = "/.skarvel/skarvel";
    // Chosen so that the base path is exactly GAME_PATH_MAX characters: the suffix has 17, so this
    // home has GAME_PATH_MAX - 17, its leading "/" included. The limit itself is still accepted,
    // and one more "h" below turns the result into an empty string instead of a shortened path,
    // which could name some other directory.
    const std::string fits = "/" + std::string(GAME_PATH_MAX - suffix.size() - 1, 'h');
    setenv("HOME", fits.c_str(), 1);
    EXPECT_EQ(GetBasePath(nullptr).size(), GAME_PATH_MAX);
    EXPECT_EQ(GetHomePath(nullptr), "");  // five characters more

    setenv("HOME", (fits + "h").c_str(), 1);
    EXPECT_EQ(GetBasePath(nullptr), "");

    setenv("HOME", ("/" + std::string(GAME_PATH_MAX + 10, 'h')).c_str(), 1);
    // The buffer starts as "x" so that the empty string afterwards proves the failing call cleared
    // it, rather than leaving earlier content for a caller to use.
    char buffer[GAME_PATH_MAX + 1] = "x";
    EXPECT_FALSE(GetUserHomeDirectory(buffer, GAME_PATH_MAX));
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetBasePath("focus"), "");
    EXPECT_FALSE(MakeDirectoryPath(("/tmp/" + std::string(GAME_PATH_MAX, 'd')).c_str()));
}

TEST(GamePaths, EachCallerKeepsItsOwnResult) {
    TempHome home;
    const std::string expectedA = home.Path() + "/.skarvel/alpha/home";
    const std::string expectedB = home.Path() + "/.skarvel/beta";
    std::vector<std::thread> threads;
    // One counter per thread: the threads write different elements, which needs no lock, and the
    // main thread reads them after the joins. Each mismatch adds 1. Were results kept in storage
    // shared between callers, the alpha and beta paths would show up in each other's comparisons.
    std::vector<int> wrong(2, 0);
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) wrong[0] += GetHomePath("alpha") != expectedA;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) wrong[1] += GetBasePath("beta") != expectedB;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

TEST(GamePaths, MakeDirectoryPathCreatesEachLevelBelowTheFirstComponent) {
    TempDir dir;
    const std::string t = dir.Path();
    EXPECT_TRUE(MakeDirectoryPath((t + "/a/b/c").c_str()));
    EXPECT_TRUE(IsDirectory(t + "/a/b/c"));
    EXPECT_TRUE(MakeDirectoryPath((t + "/a/b/c").c_str()));  // all there: nothing to do
    // A trailing separator is accepted, and "y" is still made as the last level.
    EXPECT_TRUE(MakeDirectoryPath((t + "/x/y/").c_str()));
    EXPECT_TRUE(IsDirectory(t + "/x/y"));

    // Without a separator after the first character nothing is created.
    EXPECT_TRUE(MakeDirectoryPath("/skarvel-no-such-top-level"));
    EXPECT_FALSE(IsDirectory("/skarvel-no-such-top-level"));

    // The first component is never created: relative "p/q" needs "p" to exist.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved before the change and
    // restored at the end; later tests would otherwise run inside a directory that belongs to this
    // one.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t.c_str()), 0);
    EXPECT_FALSE(MakeDirectoryPath("p/q"));
    EXPECT_FALSE(IsDirectory(t + "/p"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(GamePaths, MakeDirectoryPathStopsAtTheFirstRealFailureAndKeepsWhatItMade) {
    TempDir dir;
    const std::string t = dir.Path();
    // The levels above a name too long for the file system are made, from the top down.
    const std::string tooLong(300, 'n');
    // "n1" and "n2" are created before the 300-character name fails, since common file systems
    // allow 255 bytes per name. Nothing is rolled back, so a caller that gets false may find part
    // of the path in place.
    EXPECT_FALSE(MakeDirectoryPath((t + "/n1/n2/" + tooLong + "/n4").c_str()));
    EXPECT_TRUE(IsDirectory(t + "/n1/n2"));
    EXPECT_FALSE(IsDirectory(t + "/n1/n2/" + tooLong + "/n4"));

    // An existing file counts like an existing directory; the level below it fails.
    WriteFile(t + "/m/file", "");
    // "m" and "file" both exist already and are passed over; the failure comes from "n", which
    // can't be made below a regular file. The file itself has to come through unchanged.
    EXPECT_FALSE(MakeDirectoryPath((t + "/m/file/n").c_str()));
    EXPECT_EQ(ReadFile(t + "/m/file"), "");
}

TEST(GamePaths, MakeDirectoryAndDeleteFileReportThePlatformResult) {
    TempDir dir;
    const std::string d = dir.Path() + "/one";
    EXPECT_TRUE(MakeDirectory(d.c_str()));
    EXPECT_FALSE(MakeDirectory(d.c_str()));  // exists already
    // Unlike MakeDirectoryPath, this makes a single level: the missing parent "no" is an error,
    // and so is a directory that exists already.
    EXPECT_FALSE(MakeDirectory((dir.Path() + "/no/such").c_str()));

    WriteFile(d + "/f", "x");
    EXPECT_TRUE(DeleteFile((d + "/f").c_str()));
    EXPECT_FALSE(FileExists(d + "/f"));
    EXPECT_FALSE(DeleteFile((d + "/f").c_str()));
    EXPECT_FALSE(DeleteFile(d.c_str()));  // a directory is not a file
    EXPECT_TRUE(IsDirectory(d));
}

TEST(GamePaths, FindsPackagesBelowTheBaseButNotInHiddenDirectories) {
    TempHome home;
    const std::string base = home.Path() + "/.skarvel/skarvel";
    WriteFile(base + "/data01.kpk", "");
    WriteFile(base + "/home/basekr/data02.kpk", "");
    WriteFile(base + "/x/y/basekr/data03.kpk", "");
    WriteFile(base + "/.svn/data04.kpk", "");
    WriteFile(base + "/z/.cache/data05.kpk", "");
    // Sits beside the base directory, not in it. The base path with "data06.kpk" appended directly
    // gives exactly this file name, which is what the case without a leading "/" finds.
    WriteFile(home.Path() + "/.skarvel/skarveldata06.kpk", "");
    WriteFile(home.Path() + "/.skarvel/focus/basekr/data07.kpk", "");
    // Each name is appended to the path of the base and of the directories below it, so
    // "/basekr/data03.kpk" is found from "x/y". The hidden rule applies below the base; the base
    // itself lies under ".skarvel". "/../focus/basekr/data07.kpk" would reach an existing file
    // from the base, so its false shows that ".." is refused and not merely unmatched.
    struct Case {
        const char* root;
        const char* name;
        bool found;
    } cases[] = {
        {nullptr, "/data01.kpk", true},
        {nullptr, "/data02.kpk", true},
        {nullptr, "/basekr/data02.kpk", true},
        {nullptr, "/basekr/data03.kpk", true},
        {nullptr, "/y/basekr/data03.kpk", true},
        {nullptr, "/data04.kpk", false},
        {nullptr, "/data05.kpk", false},
        {nullptr, "/missing.kpk", false},
        // Without the leading "/" the name is glued to the directory's path.
        {nullptr, "data06.kpk", true},
        {nullptr, "data01.kpk", false},
        {nullptr, "/../focus/basekr/data07.kpk", false},
        {nullptr, "/basekr/../data01.kpk", false},
        {"focus", "/basekr/data07.kpk", true},
        {"focus", "/data01.kpk", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsFilePresentBelowBase(c.root, c.name), c.found) << (c.root ? c.root : "-") << " " << c.name;
}

TEST(GamePaths, FindFileBelowDoesNotFollowLinkedDirectories) {
    TempDir dir;
    const std::string t = dir.Path();
    WriteFile(t + "/outside/secret.kpk", "");
    WriteFile(t + "/base/inside/a.kpk", "");
    ASSERT_EQ(symlink((t + "/outside").c_str(), (t + "/base/link").c_str()), 0);
    // Points back at a directory above itself, so a search that followed links would go round in
    // circles; the other link would take it out of the base.
    ASSERT_EQ(symlink((t + "/base").c_str(), (t + "/base/inside/loop").c_str()), 0);
    EXPECT_TRUE(FindFileBelow((t + "/base/").c_str(), "/a.kpk"));
    EXPECT_FALSE(FindFileBelow((t + "/base/").c_str(), "/secret.kpk"));
    // A start directory that doesn't exist gives a plain "not found".
    EXPECT_FALSE(FindFileBelow((t + "/no-such/").c_str(), "/a.kpk"));
}

// Leaves the flags at their defaults. A chksum of 0 selects the comparison by size in
// VerifyInstalledFile; another value selects the checksum.
znManifestFile Entry(const char* dir, const char* local, uint64_t size, uint64_t chksum) {
    znManifestFile entry;
    entry.SetDir(dir);
    entry.SetLocalName(local);
    entry.size = size;
    entry.chksum = chksum;
    return entry;
}

TEST(GamePaths, VerifyInstalledFileChecksSizeOrChecksum) {
    packagetest::PackageDir dir;
    dir.Python("z = zipfile.ZipFile('p.zip', 'w')\nz.writestr('a.txt', 'abc')\nz.close()");
    dir.Scramble("p.zip", "p.kpk");
    const std::string package = dir.Path("p.kpk");
    const uint32_t checksum = ComputePackageChecksum(package.c_str());
    // A checksum of 0 would switch the entries below to the size comparison, and the checksum
    // cases would test the wrong branch.
    ASSERT_NE(checksum, 0u);
    WriteFile(dir.Path("sized.bin"), "12345");

    EXPECT_TRUE(VerifyInstalledFile(dir.Path("sized.bin").c_str(), Entry("d", "sized.bin", 5, 0)));
    // A file of the wrong size is stale but stays: the download replaces it.
    EXPECT_FALSE(VerifyInstalledFile(dir.Path("sized.bin").c_str(), Entry("d", "sized.bin", 6, 0)));
    EXPECT_TRUE(FileExists(dir.Path("sized.bin")));
    // The expected size is 0 here, so a missing file must not pass for an empty one.
    EXPECT_FALSE(VerifyInstalledFile(dir.Path("missing.bin").c_str(), Entry("d", "missing.bin", 0, 0)));

    EXPECT_TRUE(VerifyInstalledFile(package.c_str(), Entry("d", "p.kpk", 1, checksum)));  // size not used
    EXPECT_TRUE(FileExists(package));
    // One flipped bit is enough for a mismatch, and unlike a wrong size this deletes the file. The
    // order matters: the matching check above needs the package still on disk.
    EXPECT_FALSE(VerifyInstalledFile(package.c_str(), Entry("d", "p.kpk", 0, checksum ^ 0x10)));
    EXPECT_FALSE(FileExists(package));
    // Not a package: checksum 0, never a match, deleted.
    EXPECT_FALSE(VerifyInstalledFile(dir.Path("sized.bin").c_str(), Entry("d", "sized.bin", 5, checksum)));
    EXPECT_FALSE(FileExists(dir.Path("sized.bin")));
}

// The check runs on the worker thread under its mutex: a FIFO at a listed path must not hold it.
TEST(GamePaths, VerifyInstalledFileNeverWaitsOnAFifo) {
    TempDir dir;
    const std::string path = dir.Path() + "/data.kpk";
    // Starts as true so that the final false has to come from the call. The entry expects size 0,
    // which is also what Linux reports for a FIFO, so comparing sizes alone would accept it.
    bool verified = true;
    EXPECT_FALSE(WaitedForTheFifosOtherEnd(
        path, [&] { verified = VerifyInstalledFile(path.c_str(), Entry("d", "data.kpk", 0, 0)); }));
    EXPECT_FALSE(verified) << "a FIFO is no installed file";
}

TEST(GamePaths, CleanupDeletesOnlyUnlistedFilesInListedDirectories) {
    TempHome home;
    const std::string base = home.Path() + "/.skarvel/skarvel";
    const char* files[] = {
        "basekr/data01.kpk", "basekr/DATA01.KPK",      "basekr/data99.kpk",  "basekr/readme",
        "basekr/user.CFG",   "basekr/console.log",     "basekr/.hidden.kpk", "basekr/.svn/entries.kpk",
        "data99.kpk",        "home/basekr/data99.kpk", "basekr/maps/m1.bsp", "BaseKR2/x.kpk",
        "other/x.kpk",
    };
    for (const char* f : files) WriteFile(base + "/" + f, "x");
    ASSERT_EQ(symlink("/nonexistent", (base + "/basekr/link.kpk").c_str()), 0);
    znManifestFile manifest[3];
    manifest[0].SetDir("basekr");
    manifest[0].SetLocalName("data01.kpk");
    manifest[1].SetDir("basekr/maps");
    manifest[1].SetLocalName("m1.bsp");
    // "y.kpk" isn't on disk; the entry is there to make "basekr2" a listed directory, which
    // exposes "BaseKR2/x.kpk" to the cleanup.
    manifest[2].SetDir("basekr2");
    manifest[2].SetLocalName("y.kpk");

    // The null directory starts the walk at the root itself, where files are kept. Below it a file
    // goes when its directory is listed and its own name is not, apart from names such as
    // "readme", "user.CFG" and "console.log". A leading dot shields a directory from being entered
    // but doesn't protect a file.
    DeleteUnlistedFilesBelow(base.c_str(), nullptr, manifest, 3);
    struct Expect {
        const char* file;
        bool kept;
    } expected[] = {
        {"basekr/data01.kpk", true},
        {"basekr/DATA01.KPK", true},  // names match without regard to case
        {"basekr/data99.kpk", false},
        {"basekr/readme", true},
        {"basekr/user.CFG", true},
        {"basekr/console.log", true},
        {"basekr/.hidden.kpk", false},
        {"basekr/.svn/entries.kpk", true},  // not entered
        {"data99.kpk", true},               // directly in the root
        {"home/basekr/data99.kpk", true},   // "home/basekr" is not listed
        {"basekr/maps/m1.bsp", true},
        {"BaseKR2/x.kpk", false},  // directories match without regard to case
        {"other/x.kpk", true},
        {"basekr/link.kpk", false},  // a link is removed, not followed
    };
    for (const Expect& e : expected) EXPECT_EQ(FileExists(base + "/" + e.file), e.kept) << e.file;
    EXPECT_TRUE(IsDirectory(base + "/basekr/.svn"));
}

TEST(GamePaths, CleanupWithoutEntriesOrWithKeepFlagsDeletesNothing) {
    TempDir dir;
    WriteFile(dir.Path() + "/basekr/data99.kpk", "x");
    // With no entries no directory is listed, so nothing qualifies for deletion. An empty manifest
    // therefore can't wipe an installation, and a root that doesn't exist is tolerated.
    DeleteUnlistedFilesBelow(dir.Path().c_str(), nullptr, nullptr, 0);
    EXPECT_TRUE(FileExists(dir.Path() + "/basekr/data99.kpk"));
    DeleteUnlistedFilesBelow((dir.Path() + "/missing").c_str(), nullptr, nullptr, 0);

    znManifestFile entry[1];
    entry[0].SetDir("basekr");
    entry[0].SetLocalName("data01.kpk");
    EXPECT_FALSE(KeepDuringCleanup("basekr", "data99.kpk", entry, 1));
    EXPECT_TRUE(KeepDuringCleanup("basekr", "data01.kpk", entry, 1));
    entry[0].flags = 2;  // a listed file without its keep flag
    EXPECT_FALSE(KeepDuringCleanup("basekr", "data01.kpk", entry, 1));
    // A null directory means the root, whose files stay even when unlisted. In the next call the
    // count of 0 decides, although the array holds an entry.
    EXPECT_TRUE(KeepDuringCleanup(nullptr, "data99.kpk", entry, 1));
    EXPECT_TRUE(KeepDuringCleanup("basekr", "data99.kpk", entry, 0));
}

}  // namespace
