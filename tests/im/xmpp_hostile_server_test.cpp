// The XMPP session against our scripted server, for the faults only a misbehaving server shows: a
// server that leaves STARTTLS out, a stanza nested deeper than the plug-in thread's stack takes,
// an element that never ends, and a reset that reaches the client while it writes over TLS. Each
// session runs through the XMPP client itself and through the session manager, in a child process
// (this binary again) on a thread with the plug-in thread's stack and with freed memory filled
// with garbage, so that a crash or a use of freed TLS state fails the test instead of the run.
#include <fcntl.h>
#include <gloox/connectionbase.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <gloox/rostermanager.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "im/imlistener.h"
#include "im/mgclient.h"
#include "im/mpclient.h"
#include "im/xmpp/client.h"
#include "im/xmpp/connectionlistener.h"
#include "plugin/instance.h"
#include "scriptedxmppserver.h"
#include "serverrows.h"
#include "skarvel_settings.h"
#include "tempdir.h"

#ifdef __SANITIZE_ADDRESS__
// From the sanitizers' allocator interface, which GCC does not install as a header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDriveVariable = "SKARVEL_HOSTILE_SESSION";
const char* const kReportVariable = "SKARVEL_HOSTILE_REPORT";
const char* const kPeer = "peer@localhost";

// The session runs through skxmpp::Client itself or through znMGClient over its facade.
enum class Via : int { Client = 0, Manager = 1 };

const char* ViaName(Via via) { return via == Via::Client ? "client" : "manager"; }

// What the child's session does once it is logged in: sends chat messages 10 ms apart until the
// session ends, then receives for holdMs or until it ends.
struct Drive {
    Via via = Via::Client;
    int port = 0;
    int sends = 0;
    int holdMs = 500;
};

// What the child's session saw, handed back to the test as it stands.
struct Seen {
    bool finished = false;
    bool connected = false;
    bool filled = false;
    int disconnects = 0;
    int firstError = -1;  // the first disconnect's gloox::ConnectionError
    bool disconnectInsideSend = false;
    int messages = 0;  // chat messages delivered to the session
    int rosterItems = -1;
    int sent = 0;
    long long bytesRead = 0;       // by the client until it heard of the end (through the client only)
    long long peakHeapGrowth = 0;  // bytes, between receives
    int managerState = -1;
    int backoffSeconds = -1;
    int pageDisconnects = -1;  // IM_OnDisconnected (through the manager only)
};

// What the program's heap holds now. glibc counts one arena only: the child keeps to one.
long long LiveHeapBytes() {
#ifdef __SANITIZE_ADDRESS__
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// ---- the child's side

// One session, whichever way it runs.
class ChildSession {
public:
    explicit ChildSession(Seen& seen) : seen(seen), heapBefore(LiveHeapBytes()) {}
    virtual ~ChildSession() = default;
    virtual void Start() = 0;
    virtual void Receive() = 0;
    virtual void SendChat() = 0;
    virtual long long BytesRead() { return 0; }
    virtual void Finish() {}

    void NoteDisconnect(gloox::ConnectionError error) {
        if (seen.disconnects++ == 0) seen.firstError = error;
        if (sending) seen.disconnectInsideSend = true;
    }

    Seen& seen;
    const long long heapBefore;
    bool sending = false;
};

class ClientSession : public ChildSession, public skxmpp::ConnectionListener, public gloox::MessageHandler {
public:
    ClientSession(Seen& seen, int port)
        : ChildSession(seen), client(gloox::JID("user@" + ScriptedXmppServer::Host() + "/skarvel"), "pw", port) {
        client.registerConnectionListener(this);
        client.registerMessageHandler(this);
    }
    ~ClientSession() override {
        client.removeMessageHandler(this);
        client.removeConnectionListener(this);
    }
    void Start() override { client.connect(false); }
    void Receive() override { client.recv(20000); }
    void SendChat() override { client.send(gloox::Message(gloox::Message::Chat, gloox::JID(kPeer), "hello")); }
    long long BytesRead() override {
        long in = 0, out = 0;
        if (gloox::ConnectionBase* connection = client.connectionImpl()) connection->getStatistics(in, out);
        return in;
    }

    void onConnect() override { seen.connected = true; }
    void onRosterFilled() override {
        seen.filled = true;
        seen.rosterItems = static_cast<int>(client.rosterManager()->roster()->size());
    }
    void onDisconnect(gloox::ConnectionError e) override { NoteDisconnect(e); }
    bool onTLSConnect(const gloox::CertInfo& info) override { return skxmpp::certificateVerified(info); }
    void handleMessage(const gloox::Message& msg, gloox::MessageSession*) override {
        if (msg.subtype() == gloox::Message::Chat) ++seen.messages;
    }

private:
    skxmpp::Client client;
};

// Every environment row on the scripted server.
struct ScriptedRows : sessiontest::ServerRows {
    explicit ScriptedRows(int port)
        : ServerRows(ScriptedXmppServer::Host() + ":" + std::to_string(port), "mg.localhost") {}
};

// The manager tells the page; the library's error code comes from a listener beside it.
class ManagerSession : public ChildSession, public MGIMListener, public gloox::ConnectionListener {
public:
    ManagerSession(Seen& seen, int port) : ChildSession(seen), rows(port) {
        facade->RegisterConnectionListener(this);
        manager->SetListener(this);
    }
    ~ManagerSession() override {
        manager->SetListener(nullptr);
        facade->RemoveConnectionListener(this);
    }
    void Start() override { manager->Init("user", "pw", "test", 0); }
    void Receive() override { manager->Frame(false); }
    void SendChat() override { manager->SendMessage(kPeer, "hello"); }
    void Finish() override {
        seen.managerState = manager->GetState();
        seen.backoffSeconds = manager->GetBackoffSeconds();
        seen.pageDisconnects = pageDisconnects;
    }

    void OnConnected() override { seen.connected = true; }
    void OnRosterFilled() override { seen.filled = true; }
    void OnDisconnected() override { ++pageDisconnects; }
    void OnMessage(const std::string&, const std::string&) override { ++seen.messages; }
    void onConnect() override {}
    void onDisconnect(gloox::ConnectionError e) override { NoteDisconnect(e); }
    bool onTLSConnect(const gloox::CertInfo& info) override { return skxmpp::certificateVerified(info); }

private:
    int pageDisconnects = 0;
    ScriptedRows rows;
    std::unique_ptr<znMPClient> facade = std::make_unique<znMPClient>("", "test");
    std::unique_ptr<znMGClient> manager = std::make_unique<znMGClient>(facade.get());
};

void ReceiveUntil(ChildSession& session, const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && Clock::now() < deadline) {
        session.Receive();
        session.seen.bytesRead = std::max(session.seen.bytesRead, session.BytesRead());
        session.seen.peakHeapGrowth = std::max(session.seen.peakHeapGrowth, LiveHeapBytes() - session.heapBefore);
    }
}

void RunSession(const Drive& drive, Seen& seen) {
    // Every client made from here on trusts the CA of the scripted server's certificate.
    skxmpp::SetTrustedCaFile(ScriptedXmppServer::TestCaFile());
    std::unique_ptr<ChildSession> session;
    if (drive.via == Via::Client)
        session = std::make_unique<ClientSession>(seen, drive.port);
    else
        session = std::make_unique<ManagerSession>(seen, drive.port);
    const auto ended = [&] { return seen.disconnects > 0; };
    session->Start();
    ReceiveUntil(
        *session, [&] { return seen.filled || ended(); }, 10000);
    for (int i = 0; i < drive.sends && seen.filled && !ended(); ++i) {
        session->sending = true;
        session->SendChat();
        session->sending = false;
        ++seen.sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ReceiveUntil(*session, ended, drive.holdMs);
    session->Finish();
    seen.finished = true;
}

// The plug-in runs its IM session on a thread with this stack.
Seen RunOnPluginStack(const Drive& drive) {
    struct Job {
        Drive drive;
        Seen seen;
    } job{drive, {}};
    // One arena, so that the heap count sees the session thread's allocations.
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, PLUGIN_THREAD_STACK_SIZE);
    pthread_t thread;
    const auto body = [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        RunSession(j->drive, j->seen);
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &job) == 0) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return job.seen;
}

std::string DriveText(const Drive& d) {
    std::ostringstream text;
    text << static_cast<int>(d.via) << " " << d.port << " " << d.sends << " " << d.holdMs;
    return text.str();
}

Drive ParseDrive(const char* text) {
    Drive d;
    int via = 0;
    std::istringstream(text) >> via >> d.port >> d.sends >> d.holdMs;
    d.via = static_cast<Via>(via);
    return d;
}

// The child is this binary with the session in its environment: it runs it before any test.
class ChildEntry : public ::testing::Environment {
public:
    void SetUp() override {
        const char* drive = getenv(kDriveVariable);
        const char* report = getenv(kReportVariable);
        if (!drive || !report) return;
        const Seen seen = RunOnPluginStack(ParseDrive(drive));
        const int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool written = fd >= 0 && write(fd, &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
        if (fd >= 0) close(fd);
        _exit(written ? 0 : 3);
    }
};

[[maybe_unused]] ::testing::Environment* const childEntry = ::testing::AddGlobalTestEnvironment(new ChildEntry);

// ---- the test's side

struct Outcome {
    bool hung = false;
    int status = 0;  // as waitpid gives it
    Seen seen;
    std::string errors;  // what the child wrote to stderr

    bool Survived() const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0 && seen.finished; }
    std::string Describe() const {
        std::string text = "the client's process ended normally";
        if (hung)
            text = "the session hung and was killed";
        else if (WIFSIGNALED(status))
            text = std::string("the client's process died of ") + strsignal(WTERMSIG(status));
        else if (WEXITSTATUS(status) != 0)
            text = "the client's process exited with " + std::to_string(WEXITSTATUS(status));
        const size_t keep = 4000;
        return text + "\n" + (errors.size() > keep ? "..." + errors.substr(errors.size() - keep) : errors);
    }
};

// Freed memory is filled with 0xbe in the child (by ASan's allocator in the sanitizer build, by
// glibc's outside its per-thread cache in the others), so that a use of it dereferences garbage.
std::vector<std::string> ChildEnvironment(const Drive& drive, const std::string& report) {
    std::vector<std::string> env;
    std::string asan = "max_free_fill_size=65536:free_fill_byte=190";
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = v.substr(13) + ":" + asan;
        else if (v.rfind("MALLOC_PERTURB_=", 0) != 0)
            env.push_back(v);
    }
    env.push_back("ASAN_OPTIONS=" + asan);
    env.push_back("MALLOC_PERTURB_=190");
    env.push_back(std::string(kDriveVariable) + "=" + DriveText(drive));
    env.push_back(std::string(kReportVariable) + "=" + report);
    return env;
}

Outcome RunChild(const Drive& drive) {
    Outcome outcome;
    TempDir dir;
    const std::string report = dir.Path() + "/seen", errors = dir.Path() + "/stderr";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter must select a test, or the child would not set up its environment.
    std::vector<std::string> argv = {"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<std::string> env = ChildEnvironment(drive, report);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) dup2(out, STDOUT_FILENO);
        if (err >= 0) dup2(err, STDERR_FILENO);
        close_range(3, ~0U, 0);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        outcome.errors = std::string("fork: ") + strerror(errno);
        outcome.status = 127 << 8;
        return outcome;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (waitpid(pid, &outcome.status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.status, 0);
            outcome.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(report, std::ios::binary);
    in.read(reinterpret_cast<char*>(&outcome.seen), sizeof outcome.seen);
    outcome.errors = ReadFile(errors);
    return outcome;
}

class HostileXmppServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A child that got here ran no session: it must not start one of its own.
        ASSERT_EQ(getenv(kDriveVariable), nullptr);
    }
    // Starts the server and runs one session against it in a child.
    Outcome Session(const ScriptedXmppOptions& options, Drive drive) {
        server = std::make_unique<ScriptedXmppServer>();
        std::string error;
        if (!server->Start(options, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        drive.port = server->Port();
        return RunChild(drive);
    }
    std::unique_ptr<ScriptedXmppServer> server;
};

const Via kBothWays[] = {Via::Client, Via::Manager};

// The session manager took the failure path: the page heard of the end once, and the next
// attempt waits for the back-off.
void ExpectBackoff(const Outcome& o) {
    EXPECT_EQ(o.seen.pageDisconnects, 1);
    EXPECT_EQ(o.seen.managerState, znMGClient::CONNECT_THROTTLE);
    EXPECT_EQ(o.seen.backoffSeconds, 2);
}

// Each row is a lambda: a fatal failure ends its row only.
TEST_F(HostileXmppServer, AServerWithoutStarttlsNeverHearsThePassword) {
    const auto row = [&](Via via, bool offered) {
        SCOPED_TRACE(std::string(ViaName(via)) + (offered ? ", STARTTLS offered" : ", no STARTTLS"));
        const Outcome o = Session(ScriptedXmppOptions::Scenario(offered ? "normal" : "no-starttls"), {via});
        ASSERT_TRUE(o.Survived()) << o.Describe();
        EXPECT_TRUE(server->Saw("stream-header")) << server->LogText();
        EXPECT_EQ(server->Saw("auth-received"), offered) << server->LogText();
        EXPECT_EQ(o.seen.filled, offered);
        EXPECT_EQ(o.seen.connected, offered);
        EXPECT_EQ(o.seen.disconnects, offered ? 0 : 1);
        if (!offered) {
            EXPECT_EQ(o.seen.firstError, gloox::ConnTlsNotAvailable);
            if (via == Via::Manager) ExpectBackoff(o);
        }
    };
    for (const Via via : kBothWays)
        for (const bool offered : {true, false}) row(via, offered);
}

// Nested far beyond the stack, the stanza is left out whole, never reaching the library, and the
// one behind it arrives on the same connection.
TEST_F(HostileXmppServer, AStanzaNestedBeyondTheStackIsLeftOutAndTheConnectionGoesOn) {
    const int deep = 50000;  // several times what overflows the plug-in thread's stack
    const auto row = [&](Via via, int depth) {
        SCOPED_TRACE(std::string(ViaName(via)) + ", nested " + std::to_string(depth));
        ScriptedXmppOptions options = ScriptedXmppOptions::Scenario("deep");
        options.depth = depth;
        Drive drive{via};
        drive.holdMs = 2000;
        const Outcome o = Session(options, drive);
        ASSERT_TRUE(o.Survived()) << o.Describe();
        ASSERT_TRUE(o.seen.filled) << server->LogText();
        EXPECT_EQ(o.seen.disconnects, 0);
        EXPECT_EQ(o.seen.messages, depth < deep ? 2 : 1);
    };
    for (const Via via : kBothWays)
        for (const int depth : {50, deep}) row(via, depth);
}

TEST_F(HostileXmppServer, AStanzaBeyondTheBoundEndsTheConnectionBeforeItFillsTheMemory) {
    const long long bound = SKARVEL_XMPP_MAX_STANZA_BYTES;
    const long long endless = 64LL << 20;
    const auto row = [&](Via via, bool ends) {
        SCOPED_TRACE(std::string(ViaName(via)) + (ends ? ", a quarter of the bound" : ", never ends"));
        ScriptedXmppOptions options = ScriptedXmppOptions::Scenario(ends ? "large" : "endless");
        options.bytes = ends ? bound / 4 : endless;
        Drive drive{via};
        // A client without a bound takes all of it, then hears the server close the stream.
        drive.holdMs = ends ? 2000 : 120000;
        const Outcome o = Session(options, drive);
        ASSERT_TRUE(o.Survived()) << o.Describe();
        ASSERT_TRUE(o.seen.filled) << server->LogText();
        if (ends) {
            EXPECT_EQ(o.seen.disconnects, 0);
            EXPECT_EQ(o.seen.messages, 1);
            return;
        }
        EXPECT_EQ(o.seen.disconnects, 1);
        EXPECT_EQ(o.seen.firstError, gloox::ConnParseError);
        if (via == Via::Client) {
            EXPECT_LT(o.seen.bytesRead, 2 * bound) << "read " << (o.seen.bytesRead >> 20) << " MiB";
        }
        EXPECT_LT(o.seen.peakHeapGrowth, 8 * bound)
            << "the client's heap grew by " << (o.seen.peakHeapGrowth >> 20) << " MiB";
        if (via == Via::Manager) ExpectBackoff(o);
    };
    for (const Via via : kBothWays)
        for (const bool ends : {true, false}) row(via, ends);
}

TEST_F(HostileXmppServer, AResetWhileWritingOverTlsEndsTheSessionOnce) {
    const auto row = [&](Via via, bool reset) {
        SCOPED_TRACE(std::string(ViaName(via)) + (reset ? ", reset" : ", kept"));
        Drive drive{via};
        drive.sends = 50;
        drive.holdMs = 2000;
        const Outcome o = Session(ScriptedXmppOptions::Scenario(reset ? "reset-on-send" : "normal"), drive);
        ASSERT_TRUE(o.Survived()) << o.Describe();
        ASSERT_TRUE(o.seen.filled) << server->LogText();
        if (!reset) {
            EXPECT_EQ(o.seen.disconnects, 0);
            EXPECT_EQ(o.seen.sent, drive.sends);
            return;
        }
        EXPECT_TRUE(server->Saw("reset")) << server->LogText();
        // Reported from inside the write, the end frees the TLS session that is still writing.
        EXPECT_FALSE(o.seen.disconnectInsideSend);
        EXPECT_EQ(o.seen.disconnects, 1);
        EXPECT_TRUE(o.seen.firstError == gloox::ConnIoError || o.seen.firstError == gloox::ConnStreamClosed)
            << o.seen.firstError;
        if (via == Via::Manager) ExpectBackoff(o);
    };
    for (const Via via : kBothWays)
        for (const bool reset : {false, true}) row(via, reset);
}

TEST_F(HostileXmppServer, ScriptedStanzasAndRosterItemsReachTheSession) {
    ScriptedXmppOptions options = ScriptedXmppOptions::Script(
        "<message from='peer@localhost/desk' type='chat'><body>one</body></message>"
        "<message from='peer@localhost/desk' type='chat'><body>two</body></message>");
    options.rosterItems = "<item jid='peer@localhost' name='peer' subscription='both'/>";
    const Outcome o = Session(options, {Via::Client});
    ASSERT_TRUE(o.Survived()) << o.Describe();
    EXPECT_TRUE(o.seen.filled);
    EXPECT_EQ(o.seen.rosterItems, 1);
    EXPECT_EQ(o.seen.messages, 2);
    EXPECT_EQ(o.seen.disconnects, 0);
    EXPECT_EQ(server->Detail("bind"), "user@localhost/skarvel");
}

}  // namespace
