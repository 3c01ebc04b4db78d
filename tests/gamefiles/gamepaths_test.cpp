#include "gamefiles/gamepaths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tempdir.h"

namespace {

bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(GamePaths, BaseAndHomeFollowHomeAndTheDeveloperRoot) {
    TempHome home;
    const std::string h = home.Path();
    EXPECT_EQ(GetBasePath(nullptr), h + "/.skarvel/skarvel");
    EXPECT_EQ(GetHomePath(nullptr), h + "/.skarvel/skarvel/home");
    EXPECT_EQ(GetBasePath("focus"), h + "/.skarvel/focus");
    EXPECT_EQ(GetHomePath("focus"), h + "/.skarvel/focus/home");
    // A given but empty root is the hidden directory itself.
    EXPECT_EQ(GetBasePath(""), h + "/.skarvel/");
}

TEST(GamePaths, RootsThatLeaveTheHiddenDirectoryAreRefused) {
    TempHome home;
    for (const char* root : {"..", ".", "a/b", "/etc", "../x"}) {
        EXPECT_EQ(GetBasePath(root), "") << root;
        EXPECT_EQ(GetHomePath(root), "") << root;
    }
}

TEST(GamePaths, UnsetHomeFallsBackToThePasswordDatabase) {
    TempHome home;
    unsetenv("HOME");
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(GetBasePath(nullptr), std::string(entry->pw_dir) + "/.skarvel/skarvel");
    setenv("HOME", "", 1);
    EXPECT_EQ(GetBasePath(nullptr), std::string(entry->pw_dir) + "/.skarvel/skarvel");
}

TEST(GamePaths, PathsLongerThanTheLimitAreRefusedNotCut) {
    TempHome home;
    const std::string suffix = "/.skarvel/skarvel";
    const std::string fits = "/" + std::string(GAME_PATH_MAX - suffix.size() - 1, 'h');
    setenv("HOME", fits.c_str(), 1);
    EXPECT_EQ(GetBasePath(nullptr).size(), GAME_PATH_MAX);
    EXPECT_EQ(GetHomePath(nullptr), "");  // five characters more

    setenv("HOME", (fits + "h").c_str(), 1);
    EXPECT_EQ(GetBasePath(nullptr), "");

    setenv("HOME", ("/" + std::string(GAME_PATH_MAX + 10, 'h')).c_str(), 1);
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
    EXPECT_TRUE(MakeDirectoryPath((t + "/x/y/").c_str()));
    EXPECT_TRUE(IsDirectory(t + "/x/y"));

    // Without a separator after the first character nothing is created.
    EXPECT_TRUE(MakeDirectoryPath("/skarvel-no-such-top-level"));
    EXPECT_FALSE(IsDirectory("/skarvel-no-such-top-level"));

    // The first component is never created: relative "p/q" needs "p" to exist.
    char cwd[4096];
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
    EXPECT_FALSE(MakeDirectoryPath((t + "/n1/n2/" + tooLong + "/n4").c_str()));
    EXPECT_TRUE(IsDirectory(t + "/n1/n2"));
    EXPECT_FALSE(IsDirectory(t + "/n1/n2/" + tooLong + "/n4"));

    // An existing file counts like an existing directory; the level below it fails.
    WriteFile(t + "/m/file", "");
    EXPECT_FALSE(MakeDirectoryPath((t + "/m/file/n").c_str()));
    EXPECT_EQ(ReadFile(t + "/m/file"), "");
}

TEST(GamePaths, MakeDirectoryAndDeleteFileReportThePlatformResult) {
    TempDir dir;
    const std::string d = dir.Path() + "/one";
    EXPECT_TRUE(MakeDirectory(d.c_str()));
    EXPECT_FALSE(MakeDirectory(d.c_str()));  // exists already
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
    WriteFile(home.Path() + "/.skarvel/skarveldata06.kpk", "");
    WriteFile(home.Path() + "/.skarvel/focus/basekr/data07.kpk", "");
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
    ASSERT_EQ(symlink((t + "/base").c_str(), (t + "/base/inside/loop").c_str()), 0);
    EXPECT_TRUE(FindFileBelow((t + "/base/").c_str(), "/a.kpk"));
    EXPECT_FALSE(FindFileBelow((t + "/base/").c_str(), "/secret.kpk"));
    EXPECT_FALSE(FindFileBelow((t + "/no-such/").c_str(), "/a.kpk"));
}

}  // namespace
