// The launcher with the stand-in game core: argument splitting, extraction, loading, the block
// the core sees, launch failures and the end of a game that still runs when its owner goes.
#include "launcher/gamelauncher.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "packagefixture.h"
#include "refusethreads.h"
#include "skarvel_settings.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Split(const char* commandLine) {
    int32_t count = -1;
    char** argv = BuildArgv(commandLine, &count);
    std::vector<std::string> args(argv, argv + count);
    EXPECT_EQ(argv[count], nullptr);
    FreeArgv(count, argv);
    return args;
}

TEST(BuildArgv, SplitsTheCommandLineAsTheCoreReadsIt) {
    struct Case {
        const char* line;
        std::vector<std::string> args;  // after "plugin"
    };
    // A quote opens a quoted argument only at the start of one, so a"b stays whole. The closing
    // quote ends the argument even with no blank after it, which makes "a"b two arguments. Empty
    // quotes give an empty argument, an unclosed quote runs to the end of the line, and a tab does
    // not separate.
    const Case cases[] = {
        {"", {}},
        {"a b", {"a", "b"}},
        {"   a    b  ", {"a", "b"}},
        {"\"two words\" x", {"two words", "x"}},
        {"'two words'", {"two words"}},
        {"'say \"hi\"' next", {"say \"hi\"", "next"}},
        {"a\"b c'd", {"a\"b", "c'd"}},
        {"\"a\"b", {"a", "b"}},
        {"\"\"", {""}},
        {"x \"\" y", {"x", "", "y"}},
        {"\"open to the end", {"open to the end"}},
        {"'", {""}},
        {"tab\there", {"tab\there"}},
        {"+set fs_homepath \"/home/u/my games/home\" +set cl_anticheat 1 ",
         {"+set", "fs_homepath", "/home/u/my games/home", "+set", "cl_anticheat", "1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected{"plugin"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Split(c.line), expected) << "command line [" << c.line << "]";
    }
}

// Every command line of up to eight characters made of letters, blanks and both quotes: the
// vector never overflows (AddressSanitizer watches) and always ends with a null slot.
TEST(BuildArgv, TheVectorAlwaysHasRoomAndEndsWithANullSlot) {
    const char alphabet[] = {'a', ' ', '"', '\''};
    // The lengths 0 to 8 give 1 + 4 + 16 and so on up to 65536, in all 87381 command lines.
    for (int length = 0; length <= 8; ++length) {
        int combinations = 1;
        for (int i = 0; i < length; ++i) combinations *= 4;
        for (int n = 0; n < combinations; ++n) {
            std::string line;
            // The number n is read in base 4, lowest digit first. For length 2, n = 6 gives the
            // digits 2 and 1, which is a double quote followed by a blank.
            for (int i = 0, rest = n; i < length; ++i, rest /= 4) line += alphabet[rest % 4];
            int32_t count = 0;
            char** argv = BuildArgv(line.c_str(), &count);
            ASSERT_GE(count, 1);
            // An argument other than the last uses up at least two characters, and "plugin" comes
            // on top. The line "a b" has 3 characters and reaches the limit exactly: 3 / 2 + 2 =
            // 3.
            ASSERT_LE(count, static_cast<int32_t>(line.size() / 2 + 2)) << line;
            ASSERT_STREQ(argv[0], "plugin");
            ASSERT_EQ(argv[count], nullptr) << line;
            FreeArgv(count, argv);
        }
    }
}

// Plays the instance for the core: records what it posts and answers its command requests.
class CoreRecorder {
public:
    // The owner handed to the launcher is really this recorder, cast by Owner(). The pointer may
    // only be passed through and cast back here, never used as a znTessaroNP.
    static int Post(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b) {
        return reinterpret_cast<CoreRecorder*>(owner)->Receive(code, a, b);
    }

    znTessaroNP* Owner() { return reinterpret_cast<znTessaroNP*>(this); }

    // The game is asked for its quit flag whenever a command request finds the queue empty, so it
    // has to stay alive as long as its core can send such requests.
    void SetGame(znPluginGameInterface* game) {
        std::lock_guard<std::mutex> hold(mutex);
        current = game;
    }

    // Each request takes one command, oldest first, and queued commands go out before a "quit"
    // that comes from the flag.
    void QueueCommand(const std::string& command) {
        std::lock_guard<std::mutex> hold(mutex);
        commands.push_back(command);
    }

    // Waits until a notice equal to text has arrived; false after ten seconds.
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> hold(mutex);
        // The search covers the whole history, so a notice that came before the call counts at
        // once. The wait releases the mutex, which lets Receive add notices meanwhile.
        return arrived.wait_for(hold, std::chrono::seconds(10), [&] {
            for (const std::string& notice : notices)
                if (notice == text) return true;
            return false;
        });
    }

    // Hands out a copy, so a test can walk the list while the core goes on posting.
    std::vector<std::string> Notices() {
        std::lock_guard<std::mutex> hold(mutex);
        return notices;
    }

    void Forget() {
        std::lock_guard<std::mutex> hold(mutex);
        notices.clear();
    }

private:
    // Holds the mutex throughout, as posts can come from a core's thread while the test reads or
    // queues.
    int Receive(int32_t code, uint64_t a, uint64_t b) {
        std::lock_guard<std::mutex> hold(mutex);
        std::ostringstream notice;
        switch (code) {
            case 0x807A: {  // answered at once, as the instance does
                auto* buffer = reinterpret_cast<char*>(a);
                std::string answer;
                // The order is a queued command, then "quit" if the game was asked to end, and
                // otherwise an empty answer.
                if (!commands.empty()) {
                    answer = commands.front();
                    commands.pop_front();
                } else if (current && current->IsQuitRequested()) {
                    answer = "quit";
                }
                strncpy(buffer, answer.c_str(), b);
                // An answer of b or more characters leaves strncpy's result without a terminator,
                // so the last byte is set by hand. That needs b to be at least 1.
                buffer[b - 1] = '\0';
                // Returning here keeps command requests out of the notices, whose number and order
                // the tests compare.
                return 0;
            }
            case 0x806A: {
                // The record is read by byte offset: a 32-bit number at 8 and two string pointers
                // at 32 and 40. The receiver owns the record and both strings, so all three are
                // freed once their text is in the notice.
                auto* record = reinterpret_cast<unsigned char*>(b);
                char* name;
                char* value;
                int32_t number;
                memcpy(&number, record + 8, 4);
                memcpy(&name, record + 32, 8);
                memcpy(&value, record + 40, 8);
                notice << "cvar " << name << "=" << value << " #" << number;
                free(name);
                free(value);
                free(record);
                break;
            }
            // Both strings belong to the receiver here too and are released after they have been
            // copied into the notice.
            case 0x806B:
                notice << "bind " << reinterpret_cast<char*>(a) << " " << reinterpret_cast<char*>(b);
                free(reinterpret_cast<char*>(a));
                free(reinterpret_cast<char*>(b));
                break;
            case 0x806D:
                notice << "vid " << b;
                break;
            case 0x8073:
                notice << "heartbeat";
                break;
            case 0x8002:
                notice << "exit";
                break;
            default:
                // An unexpected code still becomes a notice, so it upsets the tests that compare
                // the exact list.
                notice << "code " << std::hex << code;
                break;
        }
        notices.push_back(notice.str());
        arrived.notify_all();
        return 0;
    }

    // Guards all the fields below, which the test and the posting threads share.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> notices;
    std::deque<std::string> commands;
    znPluginGameInterface* current = nullptr;
};

// A HOME of its own (with a blank in its name) holding one variant of the game package.
class GameLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        userHome = fs::path(scratch.Path()) / "player home";
        fs::create_directory(userHome);
        const char* old = getenv("HOME");
        // The old value is copied at once, since setenv may invalidate the pointer that getenv
        // returned.
        savedHome = old ? old : "";
        setenv("HOME", userHome.c_str(), 1);
        // The last directory has to match params.developerRoot below; the core's expected
        // arguments are built from this path.
        base = userHome / ".skarvel" / "standin";
        home = base / "home";
        params.window = 11;
        params.parentWindow = 22;
        params.developerRoot = "standin";
        params.session = sessionText;
        params.owner = recorder.Owner();
        params.postMessage = &CoreRecorder::Post;
        params.gameInts = gameInts;
    }

    void TearDown() override { setenv("HOME", savedHome.c_str(), 1); }

    // Whatever the variant, the package is installed as bin.kpk. Overwriting lets a test swap the
    // package between launches, even while an earlier game still runs.
    void InstallPackage(const char* variant) {
        fs::create_directories(base / "basekr");
        fs::copy_file(fs::path(STANDIN_PACKAGE_DIR) / (std::string(variant) + ".kpk"), base / "basekr" / "bin.kpk",
                      fs::copy_options::overwrite_existing);
    }

    int Launch(znPluginGameInterface* game, const char* commands) {
        // The recorder has to know the game before the launch, because the core can ask for
        // commands as soon as it starts.
        recorder.SetGame(game);
        params.commandBuffer = commands;
        return game->Launch(&params);
    }

    // Ends a running game the way the page does: the core fetches "quit" and posts its exit.
    void QuitByCommand(znPluginGameInterface* game) {
        recorder.QueueCommand("quit");
        // A failed ASSERT leaves only this helper and not the test that called it; the game then
        // stays marked as running.
        ASSERT_TRUE(recorder.WaitFor("exit"));
        game->SetNotRunning();
    }

    // Lists what lies beside the core file, such as a partly written file that an extraction left
    // behind. A directory that was never created counts as empty, which suits launches that fail
    // early.
    std::vector<std::string> LeftoverFiles(const fs::path& directory) {
        std::vector<std::string> names;
        if (fs::exists(directory))
            for (const auto& entry : fs::directory_iterator(directory))
                if (entry.path().filename().string() != GAME_CORE_MEMBER) names.push_back(entry.path().filename());
        return names;
    }

    TempDir scratch;
    fs::path userHome, base, home;
    std::string savedHome;
    char sessionText[1024] = "session text";
    int32_t gameInts[4] = {0, 0, 0, 0};
    // Games that are locals of a test body are destroyed before this member, so their cores cannot
    // post to a dead recorder.
    CoreRecorder recorder;
    znGameStartupParams params;
};

TEST_F(GameLaunch, RunsTheCoreWithTheFixedArgumentsAndTheBlock) {
    InstallPackage("bin");
    znPluginGameInterface game("http://www.skarvel.test/", "");
    ASSERT_EQ(Launch(&game, "+set standin_x \"two words\""), LAUNCH_OK);
    EXPECT_TRUE(game.IsRunning());
    EXPECT_TRUE(game.IsCoreLoaded());

    const std::string argv = "plugin\n+set\nfs_basepath\n" + base.string() + "\n+set\nfs_homepath\n" + home.string() +
                             "\n+set\ncl_anticheat\n1\n+set\nstandin_x\ntwo words";
    // The number after # is the argument count: "plugin" and three +set triples make 10, and the
    // command buffer adds 3 more, with "two words" as a single argument.
    EXPECT_TRUE(recorder.WaitFor("cvar standin_argv=" + argv + " #13"));
    EXPECT_TRUE(
        recorder.WaitFor("cvar standin_block=window=11 parent=22 session=session text "
                         "ints=0,0,0,0 faults=none #0"));
    EXPECT_TRUE(recorder.WaitFor("vid 0"));
    const std::vector<std::string> notices = recorder.Notices();
    // The "vid 0" notice is the last of the start, so once it has arrived the other four are in
    // the list and their positions can be checked.
    ASSERT_EQ(notices.size(), 5u);
    EXPECT_EQ(notices[2], "heartbeat");
    EXPECT_EQ(notices[3], "bind standin ready");

    EXPECT_TRUE(fs::exists(home / "basekr" / "skarvel.x64.so"));
    EXPECT_EQ(ReadFile(home / "ac" / "accl.x86_64.so"), ReadFile(fs::path(STANDIN_ANTICHEAT_DIR) / "accl.x86_64.so"));
    EXPECT_EQ(ReadFile(home / "ac" / "acag.x86_64.so"), ReadFile(fs::path(STANDIN_ANTICHEAT_DIR) / "acag.x86_64.so"));

    // Both commands are queued ahead of "quit", so the core fetches and echoes them, numbered 1
    // and 2, before it ends.
    recorder.QueueCommand("echo first");
    recorder.QueueCommand("echo second");
    QuitByCommand(&game);
    const std::vector<std::string> all = recorder.Notices();
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"cvar echo=first #1", "cvar echo=second #2", "exit"}));
    EXPECT_EQ(ReadFile(home / "standin_exit.txt"), "quit command\n");
    EXPECT_FALSE(game.IsRunning());
}

TEST_F(GameLaunch, AnEmptyCommandBufferGivesTheTenFixedArguments) {
    InstallPackage("bin");
    znPluginGameInterface game("", "");
    ASSERT_EQ(Launch(&game, ""), LAUNCH_OK);
    EXPECT_TRUE(recorder.WaitFor("cvar standin_argv=plugin\n+set\nfs_basepath\n" + base.string() +
                                 "\n+set\nfs_homepath\n" + home.string() + "\n+set\ncl_anticheat\n1 #10"));
    QuitByCommand(&game);
}

TEST_F(GameLaunch, FailedLaunchesAnswerTheirResult) {
    struct Case {
        const char* variant;  // null: no package at all
        int result;
        bool coreLoaded;
        bool clientWritten;
    };
    // The variants stop at different stages. Most fail while the core is extracted; "noentry"
    // yields a file that is refused as a core; "noagent" gets as far as a loaded core and a
    // written accl file before the second library fails, and that core stays loaded.
    const Case cases[] = {
        {nullptr, LAUNCH_EXTRACT_FAILED, false, false},     {"nocore", LAUNCH_EXTRACT_FAILED, false, false},
        {"nested", LAUNCH_EXTRACT_FAILED, false, false},    {"damaged", LAUNCH_EXTRACT_FAILED, false, false},
        {"oversized", LAUNCH_EXTRACT_FAILED, false, false},  // refused before it is inflated
        {"noentry", LAUNCH_NO_CORE, false, false},          {"noagent", LAUNCH_EXTRACT_FAILED, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant ? c.variant : "no package");
        // Clearing the tree keeps the files of one case from satisfying the checks of the next.
        fs::remove_all(userHome / ".skarvel");
        if (c.variant) InstallPackage(c.variant);
        znPluginGameInterface game("", "");
        EXPECT_EQ(Launch(&game, ""), c.result);
        EXPECT_FALSE(game.IsRunning());
        EXPECT_EQ(game.IsCoreLoaded(), c.coreLoaded);
        // Not only forgotten: a refused core is no longer in the process.
        void* resident = dlopen((home / "basekr" / GAME_CORE_MEMBER).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_EQ(resident != nullptr, c.coreLoaded);
        // A successful dlopen takes a reference even with RTLD_NOLOAD. Without giving it back, the
        // core would stay resident after its game is destroyed and spoil the next case.
        if (resident) dlclose(resident);
        EXPECT_EQ(fs::exists(home / "ac" / "accl.x86_64.so"), c.clientWritten);
        EXPECT_FALSE(fs::exists(home / "ac" / "acag.x86_64.so"));
        // With no game running the request still answers true but leaves the quit flag down.
        EXPECT_TRUE(game.RequestQuit());
        EXPECT_FALSE(game.IsQuitRequested());
        EXPECT_EQ(LeftoverFiles(home / "basekr"), std::vector<std::string>{});
    }
    // One recorder serves all the cases, so the empty list shows that no core ran in any of them.
    EXPECT_EQ(recorder.Notices(), std::vector<std::string>{});
}

TEST_F(GameLaunch, NamesMatchWithoutCaseAtTheTopLevelOnly) {
    // This covers the letter case of the names; the "nested" variant among the failed launches
    // covers the top-level rule.
    InstallPackage("uppercase");
    znPluginGameInterface game("", "");
    ASSERT_EQ(Launch(&game, ""), LAUNCH_OK);
    QuitByCommand(&game);
    EXPECT_TRUE(fs::exists(home / "ac" / "acag.x86_64.so"));
}

// A kilobyte-sized package may hold a member of hundreds of megabytes: extracting it must not
// take that much of the browser's memory. Measured in a child process of its own, whose peak
// starts where the fork left it.
TEST_F(GameLaunch, ExtractionTakesLittleMemoryWhateverTheMemberSize) {
    constexpr uint64_t MEMBER_SIZE = 64ull << 20;
    // A quarter of the member's size, so an extraction that held the whole member in memory would
    // exceed it.
    constexpr uint64_t MEMORY_ALLOWED = 16ull << 20;
    packagetest::PackageDir packages;
    // The member is 64 blocks of 1 MiB of zero bytes, which deflate to very little; the size check
    // below confirms that the package stays under 1 MiB.
    packages.Python(
        "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    with z.open('skarvel.x64.so', 'w') as m:\n"
        "        for _ in range(" +
        std::to_string(MEMBER_SIZE >> 20) + "): m.write(bytes(1 << 20))\n");
    packages.Scramble("big.zip", "big.kpk");
    fs::create_directories(base / "basekr");
    fs::copy_file(packages.Path("big.kpk"), base / "basekr" / "bin.kpk");
    ASSERT_LT(fs::file_size(base / "basekr" / "bin.kpk"), 1u << 20);

    // Returns the number after the first line that starts with the field name, or 0 if there is
    // none. A line such as "VmRSS: 1234 kB" gives 1234, as stoull skips leading blanks and stops
    // at the unit.
    const auto memoryKb = [](const char* field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(strlen(field)));
        return 0ull;
    };
    const fs::path core = home / "basekr" / GAME_CORE_MEMBER;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const unsigned long long before = memoryKb("VmRSS:");
        const bool extracted =
            ExtractPackageMember(base.c_str(), (home / "basekr").c_str(), GAME_CORE_MEMBER, core.c_str());
        // The growth is the peak after the extraction minus the resident size before it, turned
        // from kilobytes into bytes.
        const unsigned long long grown = (memoryKb("VmHWM:") - before) << 10;
        // An exit status carries only 8 bits, so the growth travels as whole MiB capped at 99, and
        // 100 is kept for a failed extraction. Leaving through _exit skips the destructors and
        // exit handlers copied from the parent, which still needs its directories.
        _exit(!extracted ? 100 : static_cast<int>(std::min<unsigned long long>(grown >> 20, 99)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "the member was not extracted";
    // Rounding down does not blur the limit: growth of 15.9 MiB arrives as 15 and passes, while 16
    // MiB arrives as 16 and fails.
    EXPECT_LT(static_cast<uint64_t>(WEXITSTATUS(status)) << 20, MEMORY_ALLOWED)
        << "the extraction's peak memory grew by " << WEXITSTATUS(status) << " MiB or more";
    EXPECT_EQ(fs::file_size(core), MEMBER_SIZE);
    EXPECT_EQ(LeftoverFiles(home / "basekr"), std::vector<std::string>{});
}

TEST_F(GameLaunch, ADamagedCoreLeavesThePreviousFileInPlace) {
    InstallPackage("damaged");
    fs::create_directories(home / "basekr");
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the launch.
    std::ofstream(home / "basekr" / "skarvel.x64.so") << "the core of the last launch";
    znPluginGameInterface game("", "");
    EXPECT_EQ(Launch(&game, ""), LAUNCH_EXTRACT_FAILED);
    // The old file has to survive a failed extraction whole, so the new content may take its place
    // only once it is complete.
    EXPECT_EQ(ReadFile(home / "basekr" / "skarvel.x64.so"), "the core of the last launch");
    EXPECT_EQ(LeftoverFiles(home / "basekr"), std::vector<std::string>{});
}

TEST_F(GameLaunch, AGameThreadThatCannotStartLeavesNoRunningGame) {
    InstallPackage("bin");
    // In a child process of its own, since the refusal cannot be lifted again.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The exit status is the child's verdict: 0 if everything held, 1 if something was wrong,
        // 2 if threads cannot be refused here. A failed gtest check in the child would be recorded
        // only in the child's copy of the test state.
        if (!RefuseNewThreads()) _exit(2);
        znPluginGameInterface game("", "");
        // A thread that fails to start leaves the core loaded, but the game must not count as
        // running, and a quit request must not raise the flag.
        const bool held = Launch(&game, "") == LAUNCH_THREAD_FAILED && !game.IsRunning() && game.IsCoreLoaded() &&
                          game.RequestQuit() && !game.IsQuitRequested();
        _exit(held ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this kernel does not let a test refuse threads";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "launch result, running flag, loaded core or quit flag is wrong";
    EXPECT_EQ(recorder.Notices(), std::vector<std::string>{});
}

// The core keeps using its block and arguments for a while after the quit flag; destroying
// the interface must wait for coreMain to return before it frees and unloads anything.
TEST_F(GameLaunch, DestroyingARunningGameWaitsForCoreMain) {
    InstallPackage("bin");
    auto* game = new znPluginGameInterface("", "");
    ASSERT_EQ(Launch(game, "+set standin_linger_ms 300"), LAUNCH_OK);
    recorder.SetGame(nullptr);  // the command requests stay empty: only the flag ends this game
    ASSERT_TRUE(recorder.WaitFor("heartbeat"));
    EXPECT_TRUE(game->RequestQuit());
    EXPECT_TRUE(game->IsQuitRequested());
    testing::internal::CaptureStdout();
    // Returns only after coreMain has, so the exit file and the notices below are complete without
    // another wait.
    delete game;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a short wait is not logged";
    EXPECT_EQ(ReadFile(home / "standin_exit.txt"), "quit flag\n");
    const std::vector<std::string> notices = recorder.Notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(), "exit");
    // During the start the block notice comes before the heartbeat, so one right before "exit" is
    // a second one, posted while the game was ending. It shows that the block was still usable
    // then.
    EXPECT_EQ(notices[notices.size() - 2].substr(0, 19), "cvar standin_block=");
}

// The wait has no bound, but one that lasts says so once: a hung core is told from a hung plug-in.
TEST_F(GameLaunch, AWaitForTheCoreToEndThatLastsIsLoggedOnce) {
    InstallPackage("bin");
    auto* game = new znPluginGameInterface("", "");
    // The core lingers 700 ms beyond the moment of the log line; with a setting of 2 seconds that
    // would be 2700 ms.
    const int lingerMs = SKARVEL_GAME_END_LOG_AFTER_SECONDS * 1000 + 700;
    ASSERT_EQ(Launch(game, ("+set standin_linger_ms " + std::to_string(lingerMs)).c_str()), LAUNCH_OK);
    recorder.SetGame(nullptr);
    ASSERT_TRUE(recorder.WaitFor("heartbeat"));
    game->RequestQuit();
    // Capturing starts just before the delete, so that the text compared below comes from the wait
    // and not from the launch.
    testing::internal::CaptureStdout();
    delete game;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(home / "standin_exit.txt"), "quit flag\n") << "the wait ended before the core";
    EXPECT_EQ(log, "Waiting for the game core to end (" + std::to_string(SKARVEL_GAME_END_LOG_AFTER_SECONDS) +
                       " s so far)\n");
}

// A core that looks only at its command requests ends on the "quit" answer after RequestQuit.
TEST_F(GameLaunch, RequestQuitMakesTheCommandRequestAnswerQuit) {
    InstallPackage("bin");
    auto* game = new znPluginGameInterface("", "");
    ASSERT_EQ(Launch(game, "+set standin_ignore_flag 1"), LAUNCH_OK);
    ASSERT_TRUE(recorder.WaitFor("heartbeat"));
    game->RequestQuit();
    // The recorder must still know the game here. Its "quit" answer comes from asking the game for
    // its flag, and this core ignores the flag itself, so clearing the pointer first would leave
    // the destructor waiting.
    delete game;
    recorder.SetGame(nullptr);
    EXPECT_EQ(ReadFile(home / "standin_exit.txt"), "quit command\n");
}

// While one game still runs its core, a second launch from the same home must load the file
// it has just extracted, not be handed the resident library of the same name.
TEST_F(GameLaunch, ALaunchLoadsTheFileItExtractedEvenWhileAnOlderCoreIsResident) {
    InstallPackage("bin");
    znPluginGameInterface first("", "");
    ASSERT_EQ(Launch(&first, ""), LAUNCH_OK);
    ASSERT_TRUE(recorder.WaitFor("vid 0"));

    // The new package holds a core that cannot be launched. If the resident library were handed
    // out instead, the second launch would succeed, so LAUNCH_NO_CORE proves that the new file was
    // loaded.
    InstallPackage("noentry");
    {
        znPluginGameInterface second("", "");
        EXPECT_EQ(Launch(&second, ""), LAUNCH_NO_CORE);
        EXPECT_FALSE(second.IsCoreLoaded());
        second.RequestQuit();  // should it have run the old core after all
    }
    // Launch had pointed the recorder at the second game; the first core still sends its requests
    // here, so the recorder goes back to the first game.
    recorder.SetGame(&first);
    InstallPackage("bin");
    {
        // A recorder of its own keeps the notices of the two running cores apart. It is declared
        // before the game, so it is destroyed after it.
        CoreRecorder other;
        znGameStartupParams params2 = params;
        params2.owner = other.Owner();
        znPluginGameInterface second("", "");
        other.SetGame(&second);
        ASSERT_EQ(second.Launch(&params2), LAUNCH_OK);
        ASSERT_TRUE(other.WaitFor("vid 0"));
        other.QueueCommand("quit");
        ASSERT_TRUE(other.WaitFor("exit"));
    }
    EXPECT_EQ(LeftoverFiles(home / "basekr"), std::vector<std::string>{});
    QuitByCommand(&first);
}

TEST_F(GameLaunch, ARelaunchLoadsAFreshCore) {
    InstallPackage("bin");
    for (int launch = 0; launch < 3; ++launch) {
        // WaitFor searches the whole history, so a "vid 0" left over from the previous round would
        // end the wait below too early.
        recorder.Forget();
        znPluginGameInterface game("", "");
        ASSERT_EQ(Launch(&game, ""), LAUNCH_OK);
        ASSERT_TRUE(recorder.WaitFor("vid 0"));
        QuitByCommand(&game);
        // If the wait in QuitByCommand failed, control still reaches this line, and the flag can
        // end a core that is running on before the destructor waits for it.
        game.RequestQuit();
    }
}

}  // namespace
