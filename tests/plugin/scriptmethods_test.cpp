// The thirty script methods as a page calls them, on instances built in this process
// under a temporary HOME.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "im/imclock.h"
#include "im/mgclient.h"
#include "loopbackports.h"
#include "plugin/errorcodes.h"
#include "plugintest.h"
#include "tempdir.h"
#include "waitfor.h"

namespace fs = std::filesystem;

namespace {

using testhost::Value;

// Every environment on a loopback port that refuses connections: a session the page starts
// here fails at once, with no look-up and nothing beyond loopback.
struct RefusingEnvironments {
    // `refusing` is declared before `host` and so is built first, which makes its port available
    // here. Each row points into `host`, so the rows are valid only as long as this object. The
    // flag in the last field is true for the final row, "test", and false for the other four.
    RefusingEnvironments() : host("127.0.0.1:" + std::to_string(refusing.Port())) {
        const char* names[IM_ENVIRONMENT_COUNT] = {"skarvel", "focus", "lan", "byoc", "test"};
        for (int i = 0; i < IM_ENVIRONMENT_COUNT; ++i)
            rows[i] = {names[i], host.c_str(), "mg.test", i == IM_ENVIRONMENT_COUNT - 1};
        SetIMEnvironmentTable(&rows);
    }
    // The body runs before the members are destroyed, so the table is withdrawn while `host` and
    // the rows still exist.
    ~RefusingEnvironments() { SetIMEnvironmentTable(nullptr); }
    LoopbackSocket refusing;
    std::string host;
    IMEnvironment rows[IM_ENVIRONMENT_COUNT];
};

Value S(const std::string& s) { return Value::String(s); }
// Doubles and int32 values are separate kinds of argument, so the tests choose between this and
// I() on purpose; some rows check that both are read.
Value D(double d) { return Value::Double(d); }
Value I(int32_t i) { return Value::Int32(i); }
Value B(bool b) { return Value::Bool(b); }
const Value Void = Value::Void();

// Expected texts come from the plugin's own table, so the tests check which code was chosen and
// don't depend on the wording.
std::string ErrorText(int code) { return GetErrorCodeMessage(code); }

// Gives each test an active and an inactive instance that share one empty HOME and one environment
// table, so a change made by either shows up in the same directory tree.
class ScriptMethods : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        unsetenv("DISPLAY");  // input capture ends at once without a display
        // HOME and the environment table must be in place before the instances are built, because
        // their worker threads can use both from then on.
        home_.reset(new TempHome());
        environments_.reset(new RefusingEnvironments());
        active_.reset(new InProcessPage(true));
        inactive_.reset(new InProcessPage(false));
        for (InProcessPage* p : {active_.get(), inactive_.get()})
            for (const std::string& name : testhost::AllPageEvents()) p->page.Define(name);
    }
    void TearDown() override {
        // The instances go first: the environment table and the HOME directory have to outlast
        // whatever still runs for them.
        active_.reset();
        inactive_.reset();
        environments_.reset();
        home_.reset();
        BrowserMemoryTest::TearDown();
    }

    testhost::Page& page() { return active_->page; }
    znTessaroNP* instance() { return active_->instance; }
    // The home directory of the default developer root.
    fs::path Home(const char* root = "skarvel") const { return fs::path(home_->Path()) / ".skarvel" / root / "home"; }
    // The root's own directory, one level above Home(). Game packages are looked up from here,
    // while written files go below Home().
    fs::path Base(const char* root = "skarvel") const { return fs::path(home_->Path()) / ".skarvel" / root; }

    // Expects the call itself to succeed and returns its value even if it didn't, so a failure is
    // reported with the method's name and the test goes on. A call that is meant to fail has to
    // use page().Call directly.
    Value Call(const std::string& method, const std::vector<Value>& args = {}) {
        const testhost::Result r = page().Call(method, args);
        EXPECT_TRUE(r.ok) << method;
        return r.value;
    }

    // Everything below HOME, relative and sorted.
    std::vector<std::string> FilesBelowHome() const {
        // The iterator yields directories as well as files, so expected lists must name both. Its
        // order is unspecified, hence the sort.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(home_->Path()))
            files.push_back(fs::relative(e.path(), home_->Path()).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Members are destroyed in reverse order, so the instances would still go before the
    // environments and HOME if TearDown had not emptied these pointers.
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<RefusingEnvironments> environments_;
    std::unique_ptr<InProcessPage> active_, inactive_;
};

TEST_F(ScriptMethods, EveryMethodAnswersOnAnActiveAndAnInactiveInstance) {
    // One call and its answer from each instance. On the inactive one most methods answer 3; the
    // four yes/no queries about dump, package, activity and game answer false, and
    // GetErrorCodeString and NoOp answer as on the active one.
    struct Row {
        const char* method;
        std::vector<Value> args;
        Value active;
        Value inactive;
    };
    // The IM answers are the session manager's (its stand-in answers true and the roster "null").
    const Row rows[] = {
        {"LaunchGameWithCmdBuffer", {S("")}, I(15), I(3)},  // no game package installed
        {"StartDownloads", {S("http://127.0.0.1:1"), S("http://127.0.0.1:1/files")}, I(0), I(3)},
        {"StopDownloads", {}, Void, I(3)},
        {"SetDeveloperRoot", {S("dev")}, Void, I(3)},
        {"GetHardwareCvars", {}, S(""), I(3)},
        {"SetHardwareCvars", {S("seta r_mode 3")}, Void, I(3)},
        {"GetErrorCodeString", {D(13.9)}, S(ErrorText(13)), S(ErrorText(13))},
        {"CaptureNextInputEvent", {}, Void, I(3)},
        {"GetCrashReport", {}, S(""), I(3)},
        {"SetSession", {S("session"), S("user"), S("secret"), D(0)}, Void, I(3)},
        {"IsCrashDumpPresent", {}, B(false), B(false)},
        {"SubmitBugReport", {S("http://127.0.0.1:1/upload"), S("it broke")}, Void, I(3)},
        {"CancelBugReport", {}, Void, I(3)},
        {"IsPakFilePresent", {S("/basekr/data01.kpk")}, B(false), B(false)},
        {"IM_GetPrivacyListNames", {}, B(true), I(3)},
        {"IM_GetPrivacyList", {S("blocked")}, B(true), I(3)},
        {"IM_RemovePrivacyList", {S("blocked")}, B(true), I(3)},
        {"IM_SetPrivacyList", {S("blocked"), S("{}")}, B(true), I(3)},
        {"IM_ActivatePrivacyList", {S("blocked")}, B(true), I(3)},
        {"IM_GetRoster", {}, S("null\n"), I(3)},
        {"IM_SendMessage", {S("a@im.skarvel.test"), S("hi")}, B(true), I(3)},
        {"IM_Subscribe", {S("friend")}, B(true), I(3)},
        {"IM_Unsubscribe", {S("friend@im.skarvel.test")}, B(true), I(3)},
        {"IM_AnswerSubscribeRequest", {S("friend"), B(true)}, B(true), I(3)},
        {"IsPluginInstanceActive", {}, B(true), B(false)},
        {"IsGameRunning", {}, B(false), B(false)},
        {"SendGameCommand", {S("say hi")}, I(13), I(3)},
        {"WriteTextFile", {S("notes.txt"), S("text")}, Void, I(3)},
        {"NoOp", {}, Void, Void},
    };
    // The inactive instance goes first because both share HOME: the listing after this loop can
    // then only show what the inactive calls did.
    for (const Row& row : rows) {
        const testhost::Result inactive = inactive_->page.Call(row.method, row.args);
        EXPECT_TRUE(inactive.ok) << row.method;
        EXPECT_EQ(inactive.value, row.inactive) << row.method << " (inactive)";
    }
    EXPECT_EQ(FilesBelowHome(), std::vector<std::string>{}) << "an inactive instance changed something";
    // The rows run in table order on one instance, so earlier ones affect later ones.
    // GetHardwareCvars, for example, has to stand before SetHardwareCvars to find no file and
    // answer "".
    for (const Row& row : rows) EXPECT_EQ(Call(row.method, row.args), row.active) << row.method;
    // GetCrashDump is kept out of the table because it has no answer to compare: the method exists
    // on both instances, but calling it fails.
    for (InProcessPage* p : {active_.get(), inactive_.get()}) {
        EXPECT_FALSE(p->page.Call("GetCrashDump").ok);
        EXPECT_TRUE(p->page.HasMethod("GetCrashDump"));
    }
}

TEST_F(ScriptMethods, MissingOrMistypedArgumentsGiveTheFailureAnswer) {
    struct Row {
        const char* method;
        std::vector<Value> args;
        Value answer;
    };
    // Arguments are not converted: the string "13" is no number, the number 1 is no bool, and null
    // is no string. A double beyond the int32 range, such as 1e10, counts as mistyped too. The
    // failure answer depends on the method: 2, 5, the text of code 2, false or void.
    const Row rows[] = {
        {"LaunchGameWithCmdBuffer", {}, I(2)},
        {"LaunchGameWithCmdBuffer", {D(1)}, I(2)},
        {"StartDownloads", {S("http://127.0.0.1:1")}, I(5)},
        {"StartDownloads", {S("http://127.0.0.1:1"), Value::Null()}, I(5)},
        {"SetDeveloperRoot", {}, Void},
        {"SetDeveloperRoot", {D(7)}, Void},
        {"SetHardwareCvars", {}, Void},
        {"SetHardwareCvars", {B(true)}, Void},
        {"GetErrorCodeString", {}, S(ErrorText(2))},
        {"GetErrorCodeString", {S("13")}, S(ErrorText(2))},
        {"GetErrorCodeString", {D(1e10)}, S(ErrorText(2))},
        {"SetSession", {S("session"), S("user"), S("secret")}, Void},
        {"SetSession", {S("session"), S("user"), D(1), D(0)}, Void},
        {"SubmitBugReport", {S("http://127.0.0.1:1/upload")}, Void},
        {"IsPakFilePresent", {}, B(false)},
        {"IsPakFilePresent", {D(1)}, B(false)},
        {"IM_GetPrivacyList", {}, B(false)},
        {"IM_SetPrivacyList", {S("blocked")}, B(false)},
        {"IM_SendMessage", {S("a@im.skarvel.test")}, B(false)},
        {"IM_AnswerSubscribeRequest", {S("friend"), D(1)}, B(false)},
        {"WriteTextFile", {S("notes.txt")}, Void},
        {"WriteTextFile", {S("notes.txt"), D(3)}, Void},
    };
    for (const Row& row : rows) EXPECT_EQ(Call(row.method, row.args), row.answer) << row.method;
    // The setters answer void whether they accept or refuse, so a refusal can only be seen in the
    // state they left alone.
    EXPECT_EQ(instance()->DeveloperRoot(), nullptr);
    EXPECT_STREQ(instance()->SessionText(), "");
    // A write creates the root's directory on the way, so its absence covers both SetHardwareCvars
    // and WriteTextFile.
    EXPECT_FALSE(fs::exists(Base())) << "a refused call wrote a file";
}

// Doubles are cut towards zero before the range counts: 13.9 gives 13, and -0.5 gives 0 and is
// accepted. Codes 0 to 16 have their own text; 17, -1 and a bool get the text of code 2.
TEST_F(ScriptMethods, GetErrorCodeStringReadsIntegersAndDoubles) {
    const struct {
        Value code;
        int text;
    } rows[] = {{I(13), 13}, {D(13.9), 13}, {D(-0.5), 0}, {D(16), 16}, {D(17), 2}, {D(-1), 2}, {I(0), 0}, {B(true), 2}};
    for (const auto& row : rows) EXPECT_EQ(Call("GetErrorCodeString", {row.code}), S(ErrorText(row.text))) << row.code;
}

TEST_F(ScriptMethods, HardwareCvarsRoundTripTheirBytes) {
    // The explicit length of 25 keeps the NUL and the "b" after it, which a plain literal would
    // lose. With the quotes, the CR LF, the two-byte UTF-8 character and the missing final
    // newline, any text conversion on the way would show.
    const std::string bytes = std::string("seta r_mode \"3\"\r\nseta a\0b", 25) + "\xC3\xA9 no line end";
    EXPECT_EQ(Call("SetHardwareCvars", {S(bytes)}), Void);
    // The file is compared as well as the answer, so that two conversions cancelling each other
    // out can't pass.
    EXPECT_EQ(ReadFile((Home() / "basekr" / "trconfig.cfg").string()), bytes);
    EXPECT_EQ(Call("GetHardwareCvars"), S(bytes));
    EXPECT_EQ(Call("SetHardwareCvars", {S("short")}), Void);  // truncated, not overwritten in place
    EXPECT_EQ(Call("GetHardwareCvars"), S("short"));
}

TEST_F(ScriptMethods, TheDeveloperRootChoosesTheDirectories) {
    const struct {
        const char* root;
        bool taken;
    } roots[] = {{"", false},     {".", false},  {"..", false}, {"a/b", false},
                 {"/abs", false}, {"dev", true}, {"..x", true}};
    for (const auto& r : roots) {
        // A known good root is set before each try. A refused root leaves it standing, so
        // "standby" afterwards means refused and not merely empty. "..x" is accepted because only
        // the exact names "." and ".." are special.
        Call("SetDeveloperRoot", {S("standby")});
        Call("SetDeveloperRoot", {S(r.root)});
        EXPECT_STREQ(instance()->DeveloperRoot(), r.taken ? r.root : "standby") << r.root;
    }
    // Nine bytes: "dev", a NUL and "/../x". Read as a C string this would be the acceptable "dev",
    // so the whole length has to be checked. The refusal leaves "..x", the last root the loop set.
    Call("SetDeveloperRoot", {S(std::string("dev\0/../x", 9))});
    EXPECT_STREQ(instance()->DeveloperRoot(), "..x") << "a root with a NUL byte is refused";
    Call("SetDeveloperRoot", {S("dev")});
    // Files follow the root that is set at the time of the call, here below dev/home and not
    // skarvel/home.
    Call("WriteTextFile", {S("notes.txt"), S("hello")});
    EXPECT_EQ(ReadFile((Home("dev") / "basekr" / "notes.txt").string()), "hello");
}

TEST_F(ScriptMethods, WriteTextFileTakesPlainNamesOnly) {
    // The name is a std::string so that one row can carry a NUL: "x", NUL, ".txt" is six bytes.
    const struct {
        std::string name;
        bool written;
    } names[] = {{"notes.txt", true}, {"..notes", true}, {"../x", false}, {"a/b", false},
                 {".", false},        {"..", false},     {"", false},     {std::string("x\0.txt", 6), false},
                 {"/etc/x", false}};
    for (const auto& n : names) {
        Call("WriteTextFile", {S(n.name), S("text of " + n.name)});
        if (n.written) {
            EXPECT_EQ(ReadFile((Home() / "basekr" / n.name).string()), "text of " + n.name);
        }
    }
    // The full listing shows that refused names left nothing elsewhere below HOME. "../x" would
    // have appeared as home/x, and the name with the NUL, cut short, as basekr/x.
    EXPECT_EQ(FilesBelowHome(),
              (std::vector<std::string>{".skarvel", ".skarvel/skarvel", ".skarvel/skarvel/home",
                                        ".skarvel/skarvel/home/basekr", ".skarvel/skarvel/home/basekr/..notes",
                                        ".skarvel/skarvel/home/basekr/notes.txt"}));
}

TEST_F(ScriptMethods, CrashReportFiles) {
    EXPECT_EQ(Call("GetCrashReport"), S(""));
    EXPECT_EQ(Call("IsCrashDumpPresent"), B(false));
    WriteFile((Home() / "tessaro_crash.txt").string(), "crash at 0x1234\n");
    // The dump starts with a NUL byte, so its length is given; as a plain literal it would be an
    // empty file.
    WriteFile((Home() / "tessaro_crash.dmp").string(), std::string("\0\1\2", 3));
    EXPECT_EQ(Call("GetCrashReport"), S("crash at 0x1234\n"));
    EXPECT_EQ(Call("IsCrashDumpPresent"), B(true));
    // Cancelling removes both the report and the dump, which also frees the two paths for the
    // directories made below.
    EXPECT_EQ(Call("CancelBugReport"), Void);
    EXPECT_FALSE(fs::exists(Home() / "tessaro_crash.txt"));
    EXPECT_FALSE(fs::exists(Home() / "tessaro_crash.dmp"));
    EXPECT_EQ(Call("IsCrashDumpPresent"), B(false));
    EXPECT_EQ(Call("CancelBugReport"), Void);  // missing files are fine
    // A directory at the file's path exists but is not a regular file, so a mere test for
    // existence would give the wrong answer here.
    fs::create_directories(Home() / "tessaro_crash.txt");
    EXPECT_EQ(Call("GetCrashReport"), S("")) << "a directory is no report";
    fs::create_directories(Home() / "tessaro_crash.dmp");
    EXPECT_EQ(Call("IsCrashDumpPresent"), B(false)) << "a directory is no dump";
}

// Opening a FIFO normally blocks until something opens its other end. Script calls run on the
// browser's thread, so one such file could freeze the browser. Each method has to treat the FIFO
// as a missing file, and the writers must not replace it either.
TEST_F(ScriptMethods, AFifoAtAFilesPathNeverHoldsTheBrowserThread) {
    // A FIFO can only be made in a directory that exists.
    fs::create_directories(Home() / "basekr");
    const struct {
        const char* method;
        std::vector<Value> args;
        fs::path path;
        Value answer;  // as for a missing file
    } cases[] = {
        {"GetCrashReport", {}, Home() / "tessaro_crash.txt", S("")},
        {"GetHardwareCvars", {}, Home() / "basekr" / "trconfig.cfg", S("")},
        {"IsCrashDumpPresent", {}, Home() / "tessaro_crash.dmp", B(false)},
        {"SetHardwareCvars", {S("seta r_mode 3")}, Home() / "basekr" / "trconfig.cfg", Void},
        {"WriteTextFile", {S("notes.txt"), S("text")}, Home() / "basekr" / "notes.txt", Void},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Value answer;
        // The answer leaves through the captured variable, because the helper's own result only
        // says whether the call got stuck on the FIFO.
        EXPECT_FALSE(WaitedForTheFifosOtherEnd(c.path, [&] { answer = Call(c.method, c.args); }));
        EXPECT_EQ(answer, c.answer);
        EXPECT_TRUE(fs::is_fifo(c.path)) << "nothing replaced the FIFO";
        // trconfig.cfg is used by two cases, so each case has to leave its path free for the next.
        fs::remove(c.path);
    }
}

TEST_F(ScriptMethods, IsPakFilePresentLooksBelowTheBase) {
    // The two packages lie in the two places that are searched: basekr below the base, and basekr
    // below the base's home.
    WriteFile((Base() / "basekr" / "data01.kpk").string(), "pak");
    WriteFile((Base() / "home" / "basekr" / "data02.kpk").string(), "pak");
    // A name has to begin with a slash, and "/data01.kpk" is found in basekr without naming it. A
    // name with ".." is refused even where it would lead to an existing file. The last row is 20
    // bytes long; cut at its NUL it would name a real package.
    const struct {
        std::string name;
        bool present;
    } names[] = {{"/basekr/data01.kpk", true},
                 {"/data01.kpk", true},
                 {"/basekr/data02.kpk", true},
                 {"data01.kpk", false},
                 {"", false},
                 {"/../skarvel/basekr/data01.kpk", false},
                 {"/basekr/../basekr/data01.kpk", false},
                 {"/basekr/missing.kpk", false},
                 // Directories are no package files, wherever they stand.
                 {"/", false},
                 {"/home", false},
                 {"/basekr", false},
                 {"/basekr/", false},
                 {std::string("/basekr/data01.kpk\0x", 20), false}};
    for (const auto& n : names) EXPECT_EQ(Call("IsPakFilePresent", {S(n.name)}), B(n.present)) << n.name;
}

TEST_F(ScriptMethods, SetSessionCutsItsTexts) {
    // The root also selects the session's environment, so it has to be set before SetSession.
    Call("SetDeveloperRoot", {S("lan")});
    // The lengths lie on both sides of the limits: 2000 is cut to 1023 and 100 to 63, while a
    // password of exactly 63 stays whole.
    Call("SetSession", {S(std::string(2000, 's')), S(std::string(100, 'u')), S(std::string(63, 'p')), D(1)});
    EXPECT_EQ(std::string(instance()->SessionText()), std::string(1023, 's'));
    EXPECT_EQ(std::string(instance()->UserName()), std::string(63, 'u'));
    EXPECT_EQ(std::string(instance()->Password()), std::string(63, 'p'));
    znPluginThread* worker = instance()->PluginThread();
    // The worker thread uses the client too, so each look at it takes the worker's mutex. The lock
    // covers one look only: held across the whole wait, it would block the very pass that starts
    // the session.
    const auto locked = [worker](auto f) {
        znScopedLock hold(worker->Mutex());
        return f(*worker->MGClient());
    };
    // The next pass starts the session with the cut texts, in the environment the root names.
    EXPECT_TRUE(WaitFor([&] { return locked([](znMGClient& m) { return m.IsInitialized(); }); }));
    EXPECT_EQ(locked([](znMGClient& m) { return m.GetNick(); }), std::string(63, 'u'));
    // Only the last row, "test", carries the test flag, so false rules out that the session fell
    // into that row.
    EXPECT_FALSE(locked([](znMGClient& m) { return m.IsTestEnvironment(); })) << "the \"lan\" row";
}

TEST_F(ScriptMethods, IMMethodsHandTheirTextsToTheSessionManager) {
    // Eight bytes with a NUL in the middle; without the length the text would end after "hi".
    EXPECT_EQ(Call("IM_SendMessage", {S("a@im.skarvel.test"), S(std::string("hi\0there", 8))}), B(true));
    EXPECT_EQ(Call("IM_AnswerSubscribeRequest", {S("friend"), B(false)}), B(true));
    // The manager's own answer: the list's text reached it.
    EXPECT_EQ(Call("IM_SetPrivacyList", {S("blocked"), S("{\"items\":[{\"action\":\"deny\"}]}")}), B(true));
    // The same item in a bare array instead of an object is refused. The two calls differ only in
    // the text, so the differing answers show that it was read.
    EXPECT_EQ(Call("IM_SetPrivacyList", {S("blocked"), S("[{\"action\":\"deny\"}]")}), B(false));
    EXPECT_EQ(Call("IM_GetPrivacyListNames"), B(true));
    std::string roster = Call("IM_GetRoster").text;
    EXPECT_EQ(roster, "null\n");
}

TEST_F(ScriptMethods, SetSessionEmptiesTheWaitingIMEvents) {
    IMEventQueue& queue = instance()->IMEvents();
    // The test wires and fills the queue by hand, so waiting events can be had without any
    // connection.
    queue.Wire(0, instance(), PostPluginMessage);
    queue.StoreEvent(0, "");
    Call("SetSession", {S("s"), S("u"), S("p"), I(0)});  // the drain first delivers the waiting event
    EXPECT_EQ(page().EventNames(), std::vector<std::string>{"IM_OnConnected"});
    queue.StoreEvent(1, "");
    // Checked before the call, so that the zero at the end means the queue was emptied and not
    // that nothing had been waiting.
    EXPECT_EQ(queue.Count(), 1);
    Call("SetSession", {S("s"), S("u"), S("p"), I(0)});
    page().TakeEvents();
    EXPECT_EQ(queue.Count(), 0);
}

TEST_F(ScriptMethods, StartDownloadsQueuesOneRequest) {
    Call("SetDeveloperRoot", {S("dev")});
    znPluginThread* worker = instance()->PluginThread();
    znScopedLock noPass(worker->Mutex());  // both calls before the worker's next pass
    // Both calls answer 0, but only the first is kept: while one request waits, a second doesn't
    // replace it.
    EXPECT_EQ(Call("StartDownloads", {S("http://127.0.0.1:1"), S("http://127.0.0.1:1/files")}), I(0));
    EXPECT_EQ(Call("StartDownloads", {S("http://127.0.0.1:2"), S("http://127.0.0.1:2/files")}), I(0));
    // Ends the test on null, since the next lines go through the pointer.
    ASSERT_NE(worker->GetPendingDownload(), nullptr);
    EXPECT_STREQ(worker->GetPendingDownload()->ManifestBaseUrl(), "http://127.0.0.1:1");
    // The page passes no such path; it is the plugin's own and doesn't come from the second
    // argument.
    EXPECT_STREQ(worker->GetPendingDownload()->ManifestPath(), "/game/manifest.json");
    EXPECT_STREQ(worker->GetPendingDownload()->DeveloperRoot(), "dev");
}

TEST_F(ScriptMethods, OnDemandThreadsPostTheirEndAndAreJoined) {
    // Without a display the capture thread answers ESCAPE at once; the upload stand-in ends at once.
    EXPECT_EQ(Call("CaptureNextInputEvent"), Void);
    EXPECT_EQ(Call("SubmitBugReport", {S("http://127.0.0.1:1/upload"), S("desc")}), Void);
    std::vector<testhost::Event> events;
    // Waits for at most 200 rounds of 10 ms, about two seconds. The NoOp gives the plugin a call
    // from the page in which waiting events can be delivered.
    for (int i = 0; i < 200 && events.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Call("NoOp");
        events = page().TakeEvents();
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], testhost::Event("OnInputEvent", {S("ESCAPE")}));
    // A second capture starts after the first was joined.
    EXPECT_EQ(Call("CaptureNextInputEvent"), Void);
}

// ---- launches, with the stand-in game core ----

class Launches : public ScriptMethods {
protected:
    // The base SetUp has to come first, since it makes the HOME and the instance used here. The
    // basekr directory is made by hand because copying a package into it doesn't create it.
    void SetUp() override {
        ScriptMethods::SetUp();
        fs::create_directories(Base("standin") / "basekr");
        Call("SetDeveloperRoot", {S("standin")});
    }
    // Whatever the variant, the package is installed as bin.kpk. Overwriting lets a test install
    // several in turn; without that option the copy would throw at the second.
    void Install(const char* variant) {
        fs::copy_file(fs::path(STANDIN_PACKAGE_DIR) / (std::string(variant) + ".kpk"),
                      Base("standin") / "basekr" / "bin.kpk", fs::copy_options::overwrite_existing);
    }
    // Polls with NoOp, as a page does, until the event arrives.
    bool WaitForEvent(const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            Call("NoOp");
            for (const testhost::Event& e : page().Events())
                if (e.name == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(Launches, LaunchResultsBecomePageCodes) {
    const struct {
        const char* variant;
        int code;
    } rows[] = {{"noentry", 14}, {"nocore", 15}, {"damaged", 15}};
    // The session started before the launch attempts.
    Call("SetSession", {S("s"), S("u"), S("p"), I(0)});
    // Every Frame reads the session's clock: counting the readings counts the frames.
    static std::atomic<int> clockReads{0};
    // The counter is static so that the lambda needs no capture, and atomic because the worker
    // thread does the reading. Going through uint32_t lets the milliseconds wrap: a count of
    // 4294967297 becomes 1, and 2147483648 becomes the lowest int32.
    SetIMClockSource([] {
        ++clockReads;
        timeval now;
        gettimeofday(&now, nullptr);
        return static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_usec / 1000));
    });
    const auto frames = [] { return clockReads.load(); };
    for (const auto& row : rows) {
        Install(row.variant);
        EXPECT_EQ(Call("LaunchGameWithCmdBuffer", {S("")}), I(row.code)) << row.variant;
        EXPECT_EQ(Call("IsGameRunning"), B(false)) << row.variant;
        EXPECT_EQ(Call("SendGameCommand", {S("x")}), I(13)) << row.variant;
        // No game holds the session and no game exit will come: it is pumped again.
        EXPECT_TRUE(instance()->PluginThread()->IsIMPumpEnabled()) << row.variant;
    }
    // The loop's frames are already counted, so only the increase matters. Two more are asked for
    // because one reading could belong to a pass that was already under way.
    const auto before = frames();
    EXPECT_TRUE(WaitFor([&] { return frames() >= before + 2; })) << "the session is pumped after a failed launch";
    // Puts the default clock back even after a failed expectation, so later tests don't run on
    // this one.
    SetIMClockSource(nullptr);
}

TEST_F(Launches, ARunningGameTakesCommandsUntilItExits) {
    Install("bin");
    // The gate holds the core back until standin.go appears, so the commands sent below pile up in
    // the queue and are not consumed one by one.
    ASSERT_EQ(Call("LaunchGameWithCmdBuffer", {S("+set standin_gate 1")}), I(0));
    // The game holds the session while it runs, so the plugin's worker must not pump it as well.
    EXPECT_FALSE(instance()->PluginThread()->IsIMPumpEnabled());
    EXPECT_EQ(Call("IsGameRunning"), B(true));
    znPluginGameInterface* running = instance()->GameInterface();
    EXPECT_EQ(Call("LaunchGameWithCmdBuffer", {S("")}), I(4));
    EXPECT_EQ(instance()->GameInterface(), running) << "the running game is untouched";
    // Seventeen commands: sixteen wait, the last is dropped, all answer 0.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(Call("SendGameCommand", {S("echo " + std::to_string(i))}), I(0));
    // This is the sixteenth command and takes the last free place, so it is sure to reach the core
    // and end it after the fifteen echoes.
    EXPECT_EQ(Call("SendGameCommand", {S("quit")}), I(0));
    EXPECT_EQ(Call("SendGameCommand", {S("dropped")}), I(0));
    // The file's existence opens the gate; its content is empty.
    WriteFile((Home("standin") / "basekr" / "standin.go").string(), "");
    ASSERT_TRUE(WaitForEvent("OnGameExit"));
    // The core notes what ended it. "quit command" shows that the queued command did, as opposed
    // to the quit flag used at teardown.
    EXPECT_EQ(ReadFile((Home("standin") / "standin_exit.txt").string()), "quit command\n");
    std::vector<Value> echoes;
    // The core reports each echo as an "OnCvarChanged" whose first argument is "echo" and whose
    // second is the number sent. Other cvar changes are filtered out.
    for (const testhost::Event& e : page().Events())
        if (e.name == "OnCvarChanged" && e.args[0] == S("echo")) echoes.push_back(e.args[1]);
    ASSERT_EQ(echoes.size(), 15u) << "the commands reached the core in order";
    for (int i = 0; i < 15; ++i) EXPECT_EQ(echoes[i], S(std::to_string(i)));
    const std::vector<std::string> names = page().EventNames();
    for (const char* expected : {"OnCvarChanged", "OnBindChanged", "OnHeartbeat", "OnGameExit"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    EXPECT_TRUE(instance()->PluginThread()->IsIMPumpEnabled()) << "the game exit turns pumping on";
    EXPECT_EQ(Call("IsGameRunning"), B(false));
    EXPECT_EQ(Call("SendGameCommand", {S("x")}), I(13));
    // The next launch replaces the ended game.
    ASSERT_EQ(Call("LaunchGameWithCmdBuffer", {S("")}), I(0));
    EXPECT_NE(instance()->GameInterface(), nullptr);
    Call("SendGameCommand", {S("quit")});
    ASSERT_TRUE(WaitForEvent("OnGameExit"));
}

// A page that plays again from its "OnGameExit" handler: the new game holds the session,
// so pumping must stay off after the old game's exit has been handled.
TEST_F(Launches, ARelaunchFromOnGameExitKeepsPumpingOff) {
    Install("bin");
    Value relaunched = Void;
    page().OnEvent("OnGameExit", [&](const testhost::Event&) {
        // `relaunched` is also the guard: it stops being void after the first exit, so the second
        // game's exit doesn't start a third.
        if (relaunched == Void) relaunched = Call("LaunchGameWithCmdBuffer", {S("")});
    });
    ASSERT_EQ(Call("LaunchGameWithCmdBuffer", {S("")}), I(0));
    Call("SendGameCommand", {S("quit")});
    ASSERT_TRUE(WaitForEvent("OnGameExit"));
    // The launch succeeded from inside the handler, so the old game already counts as ended when
    // the page hears of it.
    ASSERT_EQ(relaunched, I(0));
    EXPECT_EQ(Call("IsGameRunning"), B(true));
    EXPECT_FALSE(instance()->PluginThread()->IsIMPumpEnabled()) << "the new game runs with the session pumped";
    Call("SendGameCommand", {S("quit")});
    // Drops the first "OnGameExit"; otherwise the wait below would find it and return while the
    // second game still runs.
    page().TakeEvents();
    ASSERT_TRUE(WaitForEvent("OnGameExit"));
    EXPECT_TRUE(instance()->PluginThread()->IsIMPumpEnabled());
}

TEST_F(Launches, TeardownAsksARunningGameToQuit) {
    Install("bin");
    // No standin.go is ever written here, so the core stays behind its gate and no command can end
    // it.
    ASSERT_EQ(Call("LaunchGameWithCmdBuffer", {S("+set standin_gate 1")}), I(0));
    active_.reset();  // the quit flag ends the core; teardown waits for it
    // Can be read straight away because the reset returned only after the core had ended. The path
    // comes from the temporary HOME, which outlives the instance.
    EXPECT_EQ(ReadFile((Home("standin") / "standin_exit.txt").string()), "quit flag\n");
}

}  // namespace
