// What the session tests share: pages of the test host whose instances log in to a real
// ejabberd, the environment rows pointed at it, a clock the tests move forward, and the
// gloox peers (another player, the protocol component) pumped on threads of their own.
#pragma once

#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gloox/iqhandler.h>
#include <gloox/stanzaextension.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../plugin/plugintest.h"
#include "ejabberdserver.h"
#include "im/imclock.h"
#include "im/mgclient.h"
#include "mgxmltaken.h"
#include "plugin/pluginthread.h"
#include "serverrows.h"
#include "trustedtestca.h"
#include "xmpppeers.h"

namespace sessiontest {

constexpr char PASSWORD[] = "Pw-9f3c-only-here";

// The wall clock plus a shift that only grows while a test runs.
inline std::atomic<int32_t> clockShift{0};
inline int32_t ShiftedClock() {
    timeval now;
    gettimeofday(&now, nullptr);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    return ClockAdd(static_cast<int32_t>(static_cast<uint32_t>(ms)), clockShift.load());
}
inline void MoveClock(int32_t ms) { clockShift += ms; }

// A gloox peer whose stream a thread of its own reads; the test reaches it only through With.
template <class Peer>
class Pumped {
public:
    template <class... Args>
    explicit Pumped(Args&&... args) : peer(std::forward<Args>(args)...) {}
    ~Pumped() { StopPumping(); }

    bool Start(const std::function<bool(Peer&)>& connect) {
        if (!connect(peer)) return false;
        pump = std::thread([this] {
            while (!stop) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    peer.Pump(1);
                }
                usleep(1000);
            }
        });
        return true;
    }
    void StopPumping() {
        stop = true;
        if (pump.joinable()) pump.join();
    }
    template <class F>
    auto With(F f) {
        std::lock_guard<std::mutex> hold(lock);
        return f(peer);
    }
    bool WaitFor(const std::function<bool(Peer&)>& cond, int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!With(cond)) {
            if (std::chrono::steady_clock::now() > until) return false;
            usleep(2000);
        }
        return true;
    }

private:
    Peer peer;
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::thread pump;
};

// The service's protocol component: records every packet, answers none.
class ServiceComponent : public XmppComponent, public gloox::IqHandler {
public:
    explicit ServiceComponent(const EjabberdServer& server) : XmppComponent(server) {
        component().registerStanzaExtension(new MgxmlTaken());
        component().registerIqHandler(this, MgxmlTaken::kType);
    }
    ~ServiceComponent() override { component().removeIqHandler(this, MgxmlTaken::kType); }
    bool handleIq(const gloox::IQ&) override { return true; }
    void handleIqID(const gloox::IQ&, int) override {}
};

// One received data packet, as the component saw it.
struct SeenPacket {
    std::string from, component, command, data;
};

inline std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos) return std::string();
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

inline std::string Unescaped(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& e : entities)
        for (size_t at; (at = text.find(e.first)) != std::string::npos;) text.replace(at, strlen(e.first), e.second);
    return text;
}

inline std::string Attribute(const std::string& stanza, const std::string& name) {
    for (const char quote : {'\'', '"'}) {
        const std::string v = Between(stanza, " " + name + "=" + quote, std::string(1, quote));
        if (!v.empty()) return v;
    }
    return std::string();
}

inline std::vector<SeenPacket> PacketsOf(const StanzaRecorder& recorder) {
    std::vector<SeenPacket> out;
    for (const std::string& s : recorder.Received()) {
        if (s.compare(0, 3, "<iq") != 0 || s.find("<mgxml") == std::string::npos) continue;
        out.push_back({Attribute(s, "from"), Between(s, "<component>", "</component>"),
                       Between(s, "<command>", "</command>"), Unescaped(Between(s, "<data>", "</data>"))});
    }
    return out;
}

// The stanzas answering the one of that id, of any kind and from anyone.
inline std::vector<std::string> AnswersTo(const StanzaRecorder& recorder, const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& s : recorder.Received())
        if (Attribute(s, "id") == id) out.push_back(s);
    return out;
}

// An iq "set" with a data packet, from the component to a user's full JID; its id ("svc1",
// "svc2", ...) is the process's next, read with findAttribute("id") before it is sent.
inline gloox::Tag* PacketStanza(const std::string& from, const std::string& to, const std::string& component,
                                const std::string& command, const std::string& data = "") {
    static std::atomic<int> made{0};
    auto* iq = new gloox::Tag("iq");
    iq->addAttribute("type", "set");
    iq->addAttribute("from", from);
    iq->addAttribute("to", to);
    iq->addAttribute("id", "svc" + std::to_string(++made));
    auto* mgxml = new gloox::Tag(iq, "mgxml");
    mgxml->addAttribute("xmlns", "mgxml");
    new gloox::Tag(mgxml, "component", component);
    new gloox::Tag(mgxml, "command", command);
    if (!data.empty()) new gloox::Tag(mgxml, "data", data);
    return iq;
}

// A page whose instance is made here; its events are gathered by NoOp calls, as a page does.
struct SessionPage {
    SessionPage() : in(new InProcessPage(true)) {
        for (const std::string& name : testhost::AllPageEvents()) in->page.Define(name);
    }
    ~SessionPage() { Close(); }

    testhost::Result Call(const std::string& method, const std::vector<testhost::Value>& args = {}) {
        return in->page.Call(method, args);
    }
    void Login(const std::string& user, const std::string& root = "mgtest", const std::string& password = PASSWORD,
               int suppressPresence = 0) {
        ASSERT_TRUE(Call("SetDeveloperRoot", {testhost::Value::String(root)}).ok);
        ASSERT_TRUE(Call("SetSession", {testhost::Value::String("agent"), testhost::Value::String(user),
                                        testhost::Value::String(password), testhost::Value::Int32(suppressPresence)})
                        .ok);
    }
    void Drain() {
        if (!in) return;
        EXPECT_TRUE(Call("NoOp").ok);
        for (testhost::Event& e : in->page.TakeEvents()) events.push_back(std::move(e));
    }
    int Count(const std::string& name) const {
        int n = 0;
        for (const testhost::Event& e : events) n += e.name == name;
        return n;
    }
    // The String arguments of the events of that name, in order.
    std::vector<std::string> Texts(const std::string& name) const {
        std::vector<std::string> out;
        for (const testhost::Event& e : events)
            if (e.name == name && !e.args.empty()) out.push_back(e.args[0].text);
        return out;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const testhost::Event& e : events)
            if (e.name != "OnPluginReady") out.push_back(e.name);
        return out;
    }
    bool WaitForCount(const std::string& name, int count, int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Drain();
            if (Count(name) >= count) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            usleep(5000);
        }
    }
    bool WaitFor(const std::string& name, int ms = 10000) { return WaitForCount(name, Count(name) + 1, ms); }
    // Waits until a text of that event holds every one of the parts.
    bool WaitForText(const std::string& name, const std::vector<std::string>& parts, int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Drain();
            for (const std::string& t : Texts(name)) {
                bool all = true;
                for (const std::string& p : parts) all = all && t.find(p) != std::string::npos;
                if (all) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            usleep(5000);
        }
    }
    // Lets the worker run for a while and gathers what came meanwhile.
    void Idle(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            Drain();
            usleep(20000);
        }
    }
    znPluginThread* Thread() { return in->instance->PluginThread(); }
    znMGClient* Manager() { return Thread()->MGClient(); }
    // The manager's state, read as a page call would: under the worker thread's mutex.
    int32_t State() {
        znScopedLock hold(Thread()->Mutex());
        return Manager()->GetState();
    }
    int32_t Backoff() {
        znScopedLock hold(Thread()->Mutex());
        return Manager()->GetBackoffSeconds();
    }
    void Close() { in.reset(); }

    std::unique_ptr<InProcessPage> in;
    std::vector<testhost::Event> events;
};

// ejabberd with the users, the environment rows on it and the shifted clock.
class SessionTest : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        clockShift = 0;
        SetIMClockSource(ShiftedClock);
        home = std::make_unique<TempHome>();
        std::string error;
        ASSERT_TRUE(server.Start(Options(), &error)) << error;
        ASSERT_TRUE(server.RegisterUsers(Users(), PASSWORD, &error)) << error;
        rows = std::make_unique<ServerRows>(server);
    }
    void TearDown() override {
        rows.reset();
        server.Stop();
        home.reset();
        SetIMClockSource(nullptr);
        BrowserMemoryTest::TearDown();
    }
    virtual EjabberdOptions Options() const { return EjabberdOptions(); }
    virtual std::vector<std::string> Users() const { return {"anna", "bob", "carl"}; }
    std::string Jid(const std::string& user) const { return user + "@" + server.Host(); }
    void RosterBoth(const std::string& a, const std::string& b) {
        std::string error;
        ASSERT_TRUE(server.Ctl({"add_rosteritem", a, server.Host(), b, server.Host(), b, "Players", "both"}, &error))
            << error;
        ASSERT_TRUE(server.Ctl({"add_rosteritem", b, server.Host(), a, server.Host(), a, "Players", "both"}, &error))
            << error;
    }

    EjabberdServer server;
    std::unique_ptr<TempHome> home;
    std::unique_ptr<ServerRows> rows;
};

}  // namespace sessiontest
