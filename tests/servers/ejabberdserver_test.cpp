// The ejabberd fixture itself: servers side by side on their own ports and nodes, users
// registered in one go, ejabberdctl against the right node, nothing left running after Stop,
// STARTTLS with the test certificate unless a test wants none.
#include "ejabberdserver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "loopbackports.h"

// Both servers are up at the same time, so a shared port, node name or spool would show as a
// failed start or as users of one appearing in the other.
TEST(EjabberdServerTest, TwoServersRunSideBySideWithTheirOwnUsersAndStopCompletely) {
    EjabberdServer first, second;
    std::string error;
    ASSERT_TRUE(first.Start(&error)) << error;
    ASSERT_TRUE(second.Start(&error)) << error;
    EXPECT_NE(first.ClientPort(), second.ClientPort());
    EXPECT_EQ("localhost", first.Host());
    EXPECT_EQ("localhost:" + std::to_string(first.ClientPort()), first.HostWithPort());

    ASSERT_TRUE(first.RegisterUsers({"anna", "bo", "carl"}, "pw", &error)) << error;
    EXPECT_FALSE(first.RegisterUser("anna", "pw", &error)) << "a second registration of one name";
    std::string users;
    ASSERT_TRUE(first.Ctl({"registered_users", "localhost"}, &error, &users)) << error;
    // One line per account: the refused second registration of anna added none.
    EXPECT_EQ("anna\nbo\ncarl\n", users);
    ASSERT_TRUE(second.Ctl({"registered_users", "localhost"}, &error, &users)) << error;
    // The empty list shows that Ctl asked the second node and not the first, which has three
    // users.
    EXPECT_EQ("", users);
    EXPECT_FALSE(first.Ctl({"no_such_command"}, &error));

    // Taken before Stop, which sets the server's own copy back to -1. The checks that group and
    // ports are alive give the opposite checks after Stop their meaning.
    const pid_t group = first.ProcessGroup();
    ASSERT_GT(group, 0);
    ASSERT_TRUE(ProcessGroupAlive(group));
    ASSERT_TRUE(LoopbackAccepts(first.ClientPort()));
    ASSERT_TRUE(LoopbackAccepts(first.ComponentPort()));
    first.Stop();
    EXPECT_FALSE(first.Running());
    EXPECT_FALSE(ProcessGroupAlive(group)) << "a process of the server outlived Stop";
    EXPECT_FALSE(LoopbackAccepts(first.ClientPort()));
    EXPECT_FALSE(LoopbackAccepts(first.ComponentPort()));
    // Killing the first server's group must leave the second one working.
    ASSERT_TRUE(second.RegisterUser("dora", "pw", &error)) << error;
}

namespace {

// The stream features the server offers a client of localhost before any TLS.
std::string Features(const EjabberdServer& server) {
    const int s = ConnectLoopback(server.ClientPort());
    if (s < 0) return "<no connection>";
    const std::string open =
        "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    std::string received;
    if (send(s, open.data(), open.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(open.size())) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.find("</stream:features>") == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{s, POLLIN, 0};
            // A quiet 200 ms only leads back to the deadline check.
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    close(s);
    return received;
}

// Whether openssl's client, trusting caFile only, verifies the certificate after STARTTLS for
// localhost; its output otherwise.
std::string StartTlsVerified(const EjabberdServer& server, const std::string& caFile) {
    // The address is an IP, so -xmpphost supplies the domain for the stream and -verify_hostname
    // the name to compare. The empty input makes the client leave after the handshake, and timeout
    // ends it after 20 seconds if it hangs.
    const std::string command = "timeout 20 openssl s_client -starttls xmpp -xmpphost localhost -connect 127.0.0.1:" +
                                std::to_string(server.ClientPort()) + " -CAfile " + caFile +
                                " -verify_hostname localhost -verify_return_error </dev/null 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        // Needs both a clean exit and the verification line; in all other cases the caller gets
        // the whole output to print.
        if (pclose(p) == 0 && out.find("Verify return code: 0 (ok)") != std::string::npos) return "verified";
    }
    return out;
}

}  // namespace

TEST(EjabberdServerTest, OffersStartTlsWithACertificateForLocalhostFromTheTestCaUnlessToldOtherwise) {
    // The first case reads the certificate from a default EjabberdOptions, so it tests what a
    // plain Start offers. The empty path is the switch for no TLS.
    const struct {
        const char* name;
        std::string certFile;
        bool offered;
    } cases[] = {
        {"the test certificate", EjabberdOptions().certFile, true},
        {"no certificate", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EjabberdServer server;
        EjabberdOptions options;
        options.certFile = c.certFile;
        std::string error;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        const std::string features = Features(server);
        // Checked first because a cut-off answer also lacks the TLS namespace and would pass as
        // "no certificate".
        ASSERT_NE(std::string::npos, features.find("</stream:features>")) << features;
        EXPECT_EQ(c.offered, features.find("urn:ietf:params:xml:ns:xmpp-tls") != std::string::npos) << features;
        if (c.offered) {
            EXPECT_EQ("verified", StartTlsVerified(server, TestCaFile()));
        }
        // Users still register in-band, before any TLS.
        EXPECT_TRUE(server.RegisterUser("anna", "pw", &error)) << error;
    }
}
