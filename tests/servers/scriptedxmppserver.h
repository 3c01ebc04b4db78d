// ScriptedXmppServer: our xmpp_scripted_server.py on 127.0.0.1, for the XMPP faults that need a
// server that misbehaves on purpose (ejabberd cannot): no STARTTLS, a stanza nested too deep, an
// element that never ends, a reset while the client writes, answers forged by another account, a
// roster error, privacy answers out of form, a compressed flood, or any stanzas a test writes
// itself.
// Every connection logs in with any password over TLS (the tests' CA, TestCaFile()), then the
// scenario runs; the server logs what it received, which Events() reads back.
//
//   ScriptedXmppServer server;
//   ASSERT_TRUE(server.Start(ScriptedXmppOptions::Script("<message .../>"), &error)) << error;
//   skxmpp::Client client(gloox::JID("me@localhost/r"), "pw", server.Port());
//   client.setCACerts({ScriptedXmppServer::TestCaFile()});
//   ... server.WaitFor("action-done") ...
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tempdir.h"

struct ScriptedXmppOptions {
    // normal, no-starttls, deep, endless, reset-on-send, script, clear-with-features,
    // clear-after-proceed, end-stream or flood (see the script).
    std::string scenario = "normal";
    // The first connection's scenario instead, when set; the later connections run scenario.
    std::string firstScenario;
    // deep: the <a> elements nested in the one message.
    int depth = 50;
    // endless: the text sent inside the message's body that never closes.
    long long bytes = 64LL << 20;
    // script: sent as it stands once the roster has been answered, in one write per part between
    // kNextWrite; clear-*: sent in the clear.
    std::string stanzas;
    static constexpr char kNextWrite = '\f';
    // The <item/> elements of the roster result.
    std::string rosterItems;
    // flood: the chat messages sent in one write, with the bodies FloodBody(0), FloodBody(1)...
    int messages = 1000;
    // Each roster and privacy-list request answered first by another account, with the same id.
    bool forge = false;
    // zlib stream compression offered (and used both ways once the client asks for it).
    bool compress = false;
    // The roster request answered with an error (item-not-found) instead of the roster.
    bool rosterError = false;
    // The first privacy-list requests answered, in order, with these instead: the iq's type, a
    // space, then what the iq holds ("result <query .../>", "error ").
    std::vector<std::string> privacyAnswers;

    // The body of the flood's message i: alike, so that they compress well, but for every
    // hundredth, which carries its number.
    static std::string FloodBody(int i) { return i % 100 == 0 ? "flood " + std::to_string(i) : "flood"; }

    static ScriptedXmppOptions Scenario(const std::string& name) {
        ScriptedXmppOptions options;
        options.scenario = name;
        return options;
    }
    static ScriptedXmppOptions Script(const std::string& stanzas) {
        ScriptedXmppOptions options = Scenario("script");
        options.stanzas = stanzas;
        return options;
    }
};

class ScriptedXmppServer {
public:
    ScriptedXmppServer() = default;
    ScriptedXmppServer(const ScriptedXmppServer&) = delete;
    ScriptedXmppServer& operator=(const ScriptedXmppServer&) = delete;
    ~ScriptedXmppServer() { Stop(); }

    // Listens on a free port; false with the reason.
    bool Start(const ScriptedXmppOptions& options, std::string* error);
    void Stop();
    int Port() const { return port_; }
    // The XMPP domain of every JID the server hands out.
    static std::string Host() { return "localhost"; }
    // "localhost:<port>", the form of a host setting that carries its port.
    std::string HostWithPort() const { return Host() + ":" + std::to_string(port_); }
    // The CA that signed the server's certificate (for localhost and 127.0.0.1).
    static std::string TestCaFile();

    // The log so far: "<connection> <event> [detail]" a line, in order.
    std::vector<std::string> Events() const;
    // Whether some connection logged this event.
    bool Saw(const std::string& event) const { return Find(event, nullptr); }
    // The detail of the first line with this event ("" when none or without detail).
    std::string Detail(const std::string& event) const {
        std::string detail;
        Find(event, &detail);
        return detail;
    }
    // Waits up to timeoutMs for the event.
    bool WaitFor(const std::string& event, int timeoutMs = 5000) const;
    // The log and the server's own errors, for failure messages.
    std::string LogText() const;

private:
    bool Find(const std::string& event, std::string* detail) const;

    TempDir folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};
