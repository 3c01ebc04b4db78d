// Speed of the XMPP session through the plug-in's own instance, worker thread, session manager,
// facade and IM event queue against a loopback ejabberd, each figure beside a plain gloox client
// (or jsoncpp) doing the same work in the same run:
//   (a) login to "IM_OnRosterFilled": time and worker passes, beside the plain client's blocking
//       login and the server reads it waits for (its round trips);
//   (b) a burst of chat messages from another player: every one reaches the page as
//       "IM_OnMessage", in order, none lost; throughput and messages per worker pass (a pass
//       reads what is waiting, up to 256 KiB) beside the plain client's receive loop;
//   (c) "IM_GetRoster" for a roster of 1,000 contacts beside jsoncpp building and writing the
//       same document;
//   (d) page calls while a connect attempt hangs (a server whose accept queue is full), and the
//       page's close during it;
//   (e) page calls while a flood of small chat messages arrives in zlib stream compression (our
//       scripted server: much text for little wire), each pass parsing at most its read budget;
//       every message reaches the page as "IM_OnMessage", in order.
// The page is the test host's (tests/host) with an instance made in this process, so that the
// environment rows point at the loopback server and its session trusts the server's test CA
// (sessiontest::ServerRows); this thread is its browser thread.
// Usage: skarvel_bench_im [--quick]   (--quick: a tenth of the burst, the roster and the flood)
#include <unistd.h>

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/im/mgclient_pages.h"
#include "ejabberdserver.h"
#include "im/mgclient.h"
#include "im/xmpp/tcpconnection.h"
#include "impeers.h"
#include "loopbackports.h"
#include "plugin/browser.h"
#include "plugin/instance.h"
#include "plugin/pluginthread.h"
#include "scriptedxmppserver.h"
#include "testhost.h"

namespace {

using Clock = std::chrono::steady_clock;
using testhost::Value;

constexpr char PASSWORD[] = "bench-pw";

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void Line(const char* what, double value, const char* unit) { std::printf("  %-62s %12.3f %s\n", what, value, unit); }

void Fail(const std::string& why) {
    std::fprintf(stderr, "skarvel_bench_im: %s\n", why.c_str());
    std::exit(1);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A peer on a thread of its own: its stream is read there, and work for it is queued there too
// (a gloox client is used by one thread at a time). Not the session tests' Pumped: its pump
// of 1 ms steps under a lock would be in every timing.
template <class Peer>
class Pumped {
public:
    template <class... Args>
    explicit Pumped(Args&&... args) : peer(std::forward<Args>(args)...) {}
    ~Pumped() { Stop(); }

    bool Start(const std::function<bool(Peer&)>& connect) {
        if (!connect(peer)) return false;
        thread = std::thread([this] {
            while (!stopping) {
                peer.Pump(2000);
                std::vector<std::function<void(Peer&)>> todo;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    todo.swap(work);
                }
                for (auto& job : todo) job(peer);
            }
        });
        return true;
    }
    void Post(std::function<void(Peer&)> job) {
        std::lock_guard<std::mutex> hold(lock);
        work.push_back(std::move(job));
    }
    void Stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

private:
    Peer peer;
    std::mutex lock;
    std::vector<std::function<void(Peer&)>> work;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A page whose instance is made here; it logs in with "SetSession" and calls "NoOp" as a page
// that polls.
class BenchPage {
public:
    BenchPage() {
        for (const std::string& name : testhost::AllPageEvents()) page.Define(name);
        instance = new znTessaroNP(page.Npp(), BrowserFuncs(), "http://www.skarvel.test/");
        page.Adopt(instance->Retain());
        page.Call("SetDeveloperRoot", {Value::String("bench")});
    }
    uint32_t Passes() const { return instance->PluginThread()->PassCount(); }
    void Login(const std::string& user) {
        page.Call("SetSession", {Value::String(""), Value::String(user), Value::String(PASSWORD), Value::Int32(0)});
    }
    // Polls until an event of that name has arrived (count in all), at most timeoutMs.
    bool PollUntil(const std::string& name, size_t count, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            page.Call("NoOp");
            if (Count(name) >= count) return true;
            if (Clock::now() > end) return false;
            usleep(200);
        }
    }
    size_t Count(const std::string& name) const {
        size_t n = 0;
        for (const testhost::Event& e : page.Events()) n += e.name == name;
        return n;
    }
    testhost::Page page;
    znTessaroNP* instance;
};

// A plain gloox client that counts its reads of the server's data.
class PlainClient : public gloox::Client, public gloox::ConnectionListener, public gloox::MessageHandler {
public:
    PlainClient(const EjabberdServer& server, const std::string& user, const std::string& resource)
        : gloox::Client(gloox::JID(user + "@" + server.Host() + "/" + resource), PASSWORD, server.ClientPort()) {
        setServer("127.0.0.1");
        registerConnectionListener(this);
        registerMessageHandler(this);
    }
    ~PlainClient() override {
        removeMessageHandler(this);
        removeConnectionListener(this);
        disconnect();
    }
    // Connects and reads, blocking, until the library reports the session (after the roster and
    // the initial presence).
    bool BlockingLogin() {
        if (!connect(false)) return false;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!up && Clock::now() < end) recv(1000000);
        return up;
    }
    void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override {
        ++reads;
        gloox::Client::handleReceivedData(connection, data);
    }
    void onConnect() override { up = true; }
    void onDisconnect(gloox::ConnectionError) override { up = false; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    void handleMessage(const gloox::Message& msg, gloox::MessageSession*) override {
        if (!msg.body().empty()) bodies.push_back(msg.body());
    }
    bool up = false;
    int reads = 0;
    std::vector<std::string> bodies;
};

std::string Body(int i) { return "burst message " + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
    int scale = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            scale = 10;
        } else {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }
    const int burst = 10000 / scale;
    const int contacts = 1000 / scale;
    const int flood = 300000 / scale;
    const int logins = 5;

    testhost::Module::Get();
    if (InstallBrowserFuncs(testhost::BrowserTable()) != NPERR_NO_ERROR) Fail("browser functions refused");
    EjabberdServer server;
    std::string error;
    if (!server.Start(&error) || !server.RegisterUsers({"player", "plain", "anna", "crowd"}, PASSWORD, &error))
        Fail(error);
    sessiontest::ServerRows rows(server);
    Pumped<impeers::ServiceComponent> component(server);
    if (!component.Start([](impeers::ServiceComponent& c) { return c.Connect(); }))
        Fail("the protocol component cannot connect");
    Pumped<impeers::OtherPlayer> anna(server, "anna", PASSWORD);
    if (!anna.Start([](impeers::OtherPlayer& p) {
            p.greets = p.answers = false;
            return p.LogIn();
        }))
        Fail("the other player cannot log in");
    int failures = 0;

    std::printf("(a) login to the roster, %d times each\n", logins);
    std::vector<double> plainMs, plainReads, pageMs, pagePasses;
    std::unique_ptr<BenchPage> page;
    for (int run = 0; run < logins; ++run) {
        {
            PlainClient plain(server, "plain", "login" + std::to_string(run));
            const auto t0 = Clock::now();
            if (!plain.BlockingLogin()) Fail("the plain client cannot log in");
            plainMs.push_back(Ms(t0, Clock::now()));
            plainReads.push_back(plain.reads);
        }
        page = std::make_unique<BenchPage>();
        const uint32_t p0 = page->Passes();
        const auto t0 = Clock::now();
        page->Login("player");
        if (!page->PollUntil("IM_OnRosterFilled", 1, 20000)) Fail("the page's session gave no IM_OnRosterFilled");
        pageMs.push_back(Ms(t0, Clock::now()));
        pagePasses.push_back(page->Passes() - p0);
        if (run + 1 < logins) page.reset();  // the last session stays for (b)
    }
    const double trips = Median(plainReads), passes = Median(pagePasses);
    Line("plain client: blocking login (median)", Median(plainMs), "ms");
    Line("plain client: reads of server data during it (its round trips)", trips, "");
    Line("plug-in: \"SetSession\" to \"IM_OnRosterFilled\" (median)", Median(pageMs), "ms");
    Line("plug-in: worker passes during it (median)", passes, "");
    Line("plug-in: pause between idle passes", znPluginThread::PASS_SLEEP_IDLE_US / 1000.0, "ms");
    Line("RATIO passes / round trips (target: passes <= round trips + 2)", passes / trips, "");
    failures += passes > trips + 2;

    std::printf("(b) a burst of %d chat messages from the other player\n", burst);
    {
        const size_t before = page->Count("IM_OnMessage");
        const uint32_t p0 = page->Passes();
        const auto t0 = Clock::now();
        anna.Post([burst, &server](impeers::OtherPlayer& p) {
            for (int i = 0; i < burst; ++i) p.Say("player@" + server.Host() + "/skarvel", Body(i));
        });
        if (!page->PollUntil("IM_OnMessage", before + burst, 600000)) std::printf("  the burst did not arrive whole\n");
        const double pageBurstMs = Ms(t0, Clock::now());
        const uint32_t burstPasses = page->Passes() - p0;
        int inOrder = 0, seen = 0;
        for (const testhost::Event& e : page->page.Events()) {
            if (e.name != "IM_OnMessage" || e.args.size() != 1) continue;
            const std::string expected =
                "{\"what\":\"" + Body(inOrder) + "\",\"who\":\"anna@" + server.Host() + "\"}\n";
            ++seen;
            inOrder += e.args[0].text == expected;
        }
        page.reset();

        PlainClient plain(server, "plain", "burst");
        if (!plain.BlockingLogin()) Fail("the plain client cannot log in");
        const auto t1 = Clock::now();
        anna.Post([burst, &server](impeers::OtherPlayer& p) {
            for (int i = 0; i < burst; ++i) p.Say("plain@" + server.Host() + "/burst", Body(i));
        });
        const auto end = t1 + std::chrono::seconds(120);
        while (static_cast<int>(plain.bodies.size()) < burst && Clock::now() < end) plain.recv(100000);
        const double plainBurstMs = Ms(t1, Clock::now());
        int plainInOrder = 0;
        for (const std::string& body : plain.bodies) plainInOrder += body == Body(plainInOrder);

        Line("plug-in: messages raised as \"IM_OnMessage\"", seen, "");
        Line("plug-in: of them in order from the first, none lost", inOrder, "");
        Line("plug-in: throughput, first send to last page event", burst / (pageBurstMs / 1000), "msg/s");
        Line("plug-in: worker passes during the burst", burstPasses, "");
        Line("plug-in: messages per pass", static_cast<double>(inOrder) / std::max(1u, burstPasses), "");
        Line("plain client: messages received in order", plainInOrder, "");
        Line("plain client: throughput of its receive loop", burst / (plainBurstMs / 1000), "msg/s");
        Line("ratio plug-in / plain client (as it is; passes explain it)", plainBurstMs / pageBurstMs, "");
        failures += inOrder != burst || seen != burst;
    }

    std::printf("(c) \"IM_GetRoster\" of %d contacts\n", contacts);
    {
        if (!impeers::AddRosterItems(server, "crowd", PASSWORD, "contact", contacts, &error)) Fail(error);
        BenchPage crowd;
        crowd.Login("crowd");
        if (!crowd.PollUntil("IM_OnRosterFilled", 1, 20000)) Fail("the crowd's session gave no IM_OnRosterFilled");
        // The same document from the same items, built and written by jsoncpp alone.
        struct Item {
            std::string jid, name;
        };
        std::vector<Item> items;
        for (int i = 0; i < contacts; ++i)
            items.push_back({"contact" + std::to_string(i) + "@" + server.Host(), "Contact " + std::to_string(i)});
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        const auto reference = [&] {
            Json::Value root;
            for (const Item& item : items) {
                Json::Value contact(Json::objectValue);
                contact["SUBSCRIPTION"] = 0;
                contact["ONLINE"] = false;
                contact["NAME"] = item.name;
                root[item.jid] = contact;
            }
            return Json::writeString(compact, root) + "\n";
        };
        const std::string expected = reference();
        const std::string got = crowd.page.Call("IM_GetRoster").value.text;
        if (got != expected) {
            std::printf("  the roster text differs from the reference (%zu and %zu bytes)\n", got.size(),
                        expected.size());
            ++failures;
        }
        const int rounds = 200;
        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock::now();
            const size_t n = crowd.page.Call("IM_GetRoster").value.text.size();
            ours.push_back(Ms(t0, Clock::now()));
            t0 = Clock::now();
            const size_t m = reference().size();
            theirs.push_back(Ms(t0, Clock::now()));
            if (n != m) Fail("the roster text changed");
        }
        const double ratio = Median(ours) / Median(theirs);
        Line("bytes of the roster text", static_cast<double>(expected.size()), "");
        Line("plug-in: \"IM_GetRoster\" from the page (median)", Median(ours), "ms");
        Line("jsoncpp: the same document built and written (median)", Median(theirs), "ms");
        Line("RATIO plug-in / jsoncpp (target <= 1.5)", ratio, "");
        failures += ratio > 1.5;
    }
    std::printf("(d) page calls while a connect attempt hangs (nothing accepts), then the page's close\n");
    {
        StalledListener nothingAccepts;
        sessiontest::ServerRows hanging("127.0.0.1:" + std::to_string(nothingAccepts.port), server.ComponentDomain());
        auto lost = std::make_unique<BenchPage>();
        lost->Login("player");
        const uint32_t p0 = lost->Passes();
        std::vector<double> callMs;
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until) {
            const auto t0 = Clock::now();
            lost->page.Call("IM_SendMessage", {Value::String("anna@" + server.Host()), Value::String("anyone?")});
            callMs.push_back(Ms(t0, Clock::now()));
            usleep(20000);
        }
        const uint32_t passes = lost->Passes() - p0;
        const auto t0 = Clock::now();
        lost.reset();
        const double closeMs = Ms(t0, Clock::now());
        const double slowest = *std::max_element(callMs.begin(), callMs.end());
        Line("page calls \"IM_SendMessage\" made during the attempt", static_cast<double>(callMs.size()), "");
        Line("worker passes meanwhile (each looks at the attempt once)", passes, "");
        Line("plug-in: \"IM_SendMessage\" (median)", Median(callMs), "ms");
        Line("plug-in: \"IM_SendMessage\", slowest (target < 250)", slowest, "ms");
        Line("plug-in: the page's close (target < 2000)", closeMs, "ms");
        failures += slowest >= 250 || closeMs >= 2000;
    }
    std::printf("(e) page calls while a compressed flood of %d chat messages arrives\n", flood);
    {
        ScriptedXmppOptions options = ScriptedXmppOptions::Scenario("flood");
        options.compress = true;
        options.messages = flood;
        ScriptedXmppServer flooding;
        if (!flooding.Start(options, &error)) Fail(error);
        sessiontest::ServerRows scripted(flooding.HostWithPort(), "mg.localhost");
        BenchPage target;
        // The flood follows the roster's answer at once: the calls begin with the login, and so
        // with one that sends nothing.
        target.Login("user");
        std::vector<double> callMs;
        int seen = 0, inOrder = 0;
        uint32_t firstPass = 0, lastPass = 0;
        const auto end = Clock::now() + std::chrono::seconds(120);
        auto lastMessage = Clock::now();
        // Until every message came, or none for 5 s (the IM queue's bounds may have dropped some).
        while (seen < flood && Clock::now() < end && Clock::now() - lastMessage < std::chrono::seconds(5)) {
            const auto t0 = Clock::now();
            target.page.Call("IM_GetRoster");
            callMs.push_back(Ms(t0, Clock::now()));
            for (const testhost::Event& e : target.page.TakeEvents()) {
                if (e.name != "IM_OnMessage" || e.args.size() != 1) continue;
                if (seen++ == 0) firstPass = target.Passes();
                lastPass = target.Passes();
                lastMessage = Clock::now();
                inOrder += e.args[0].text == "{\"what\":\"" + ScriptedXmppOptions::FloodBody(inOrder) +
                                                 "\",\"who\":\"peer@localhost\"}\n";
            }
            usleep(5000);
        }
        const uint32_t passes = std::max(1u, lastPass - firstPass + 1);
        const uint64_t dropped = target.instance->IMEvents().Dropped();
        long long messages = 0, text = 0, wire = 0;
        std::sscanf(flooding.Detail("sent").c_str(), "%lld %lld %lld", &messages, &text, &wire);
        const double slowest = callMs.empty() ? 0 : *std::max_element(callMs.begin(), callMs.end());
        const double perBudget = static_cast<double>(skxmpp::ConnectionTCP::kReadBudgetBytes) *
                                 std::max(1LL, messages) / std::max(1LL, text);
        Line("bytes of the flood's text", static_cast<double>(text), "");
        Line("bytes of it written compressed (before TLS)", static_cast<double>(wire), "");
        Line("messages one read budget of text holds", perBudget, "");
        Line("worker passes from the first message to the last", passes, "");
        Line("flood messages per pass (mean: sent / passes)", static_cast<double>(messages) / passes, "");
        Line("plug-in: messages raised as \"IM_OnMessage\"", seen, "");
        Line("plug-in: of them in order from the first, none lost", inOrder, "");
        Line("plug-in: events the IM queue's bounds dropped", static_cast<double>(dropped), "");
        Line("page calls \"IM_GetRoster\" made meanwhile", static_cast<double>(callMs.size()), "");
        Line("plug-in: \"IM_GetRoster\" (median)", Median(callMs), "ms");
        Line("plug-in: \"IM_GetRoster\", slowest (target < 250)", slowest, "ms");
        failures += slowest >= 250 || inOrder != flood || seen != flood;
    }
    std::printf("%s\n", failures ? "some targets missed" : "every target met");
    return failures ? 1 : 0;
}
