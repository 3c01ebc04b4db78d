/*
 * Runs the program at KPKTOOL as a shell command inside a temporary PackageDir, then judges it by
 * exit status, by what it prints and by the files it leaves. Tool() does the running for both
 * tests, and a zip built by the fixture is where both start.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "packagefixture.h"

using namespace packagetest;

namespace {

int Tool(const PackageDir& dir, const std::string& arguments) {
    const std::string line = "cd '" + dir.Path("") + "' && '" KPKTOOL "' " + arguments + " 2>/dev/null";
    const int status = std::system(line.c_str());
    // A shell that did not exit normally gives -1, a status that none of the tests expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Kpktool, ScramblesWithTheKeyAndBack) {
    PackageDir dir;
    dir.Python("with zipfile.ZipFile('a.zip', 'w') as z: z.writestr('abc.txt', b'abc')\n");
    ASSERT_EQ(Tool(dir, "scramble a.zip a.kpk"), 0);
    const Bytes plain = ReadBytes(dir.Path("a.zip"));
    const Bytes package = ReadBytes(dir.Path("a.kpk"));
    ASSERT_EQ(package.size(), plain.size());
    EXPECT_NE(package, plain);
    ASSERT_EQ(Tool(dir, "unscramble a.kpk b.zip"), 0);
    EXPECT_EQ(ReadBytes(dir.Path("b.zip")), plain);
    ASSERT_EQ(Tool(dir, "chksum a.kpk > sum"), 0);
    EXPECT_EQ(ReadBytes(dir.Path("sum")), ToBytes("3550352796\n"));  // 0xD39E159C
}

TEST(Kpktool, FailuresLeaveNoOutputBehind) {
    PackageDir dir;
    // The zip is built in a subdirectory with Shell(), since Python() would leave fixture.py at
    // the top, where the count at the end must find no regular file.
    dir.Shell("mkdir in && echo abc > in/abc.txt && cd in && zip -q plain.zip abc.txt");
    struct Case {
        const char* arguments;
        int status;
    } cases[] = {
        {"scramble missing.zip out.kpk", 1},
        {"scramble", 2},
        {"shuffle a b", 2},
        {"chksum missing.kpk", 1},
        {"chksum in/plain.zip", 1},  // never scrambled: no checksum to give
        {"scramble /dev/null no-such-dir/out.kpk", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tool(dir, c.arguments), c.status) << c.arguments;
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
        files += entry.is_regular_file();
    }
    EXPECT_EQ(files, 0u);
}

}  // namespace
