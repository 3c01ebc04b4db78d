// TLS against ejabberd with the build's test certificate: a client that trusts the test CA
// verifies the server and opens its session; one that trusts another CA, or the configured
// bundle that users get, sees an unverified certificate and the connection ends.
#include <gloox/tlsbase.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ejabberdserver.h"
#include "im/xmpp/client.h"
#include "im/xmpp/connectionlistener.h"
#include "skarvel_settings.h"
#include "tempdir.h"
#include "xmpppeers.h"

namespace {

// A CA of nobody's in dir/stranger-ca.crt.
bool MakeStrangerCa(const std::string& dir) {
    return std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj '/CN=Stranger Test CA' -keyout " +
                        dir + "/stranger-ca.key -out " + dir + "/stranger-ca.crt >/dev/null 2>&1")
                           .c_str()) == 0;
}

class TlsSession : public skxmpp::ConnectionListener {
public:
    void onConnect() override { connected = true; }
    void onRosterFilled() override { filled = true; }
    void onDisconnect(gloox::ConnectionError e) override {
        disconnected = true;
        error = e;
    }
    bool onTLSConnect(const gloox::CertInfo& info) override {
        tlsSeen = true;
        verified = skxmpp::certificateVerified(info);
        return verified;
    }
    bool connected = false, filled = false, disconnected = false, tlsSeen = false, verified = false;
    gloox::ConnectionError error = gloox::ConnNoError;
};

TEST(XmppTlsTest, OnlyACertificateFromTheTrustedCaOpensTheSession) {
    TempDir certs;
    ASSERT_TRUE(MakeStrangerCa(certs.Path()));
    EjabberdServer server;
    EjabberdOptions options;
    ASSERT_NE(std::string::npos, ReadFile(options.certFile).find("PRIVATE KEY")) << options.certFile;
    options.starttlsRequired = true;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    ASSERT_TRUE(server.RegisterUser("secure", "pw", &error)) << error << server.LogText();

    const struct {
        std::string trusted;
        bool opens;
    } cases[] = {
        {TestCaFile(), true},
        {certs.Path() + "/stranger-ca.crt", false},
        {SKARVEL_XMPP_CA_FILE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        skxmpp::Client client(gloox::JID("secure@localhost/skarvel"), "pw", server.ClientPort());
        client.setCACerts({c.trusted});
        // The second connection reuses the client's TLS object, which the library's disconnect
        // has re-initialised: the CAs must still be the ones trusted. A new object per connection
        // would leak its credentials each time (tools/lsan.supp cannot tell that from the one
        // set per client); the first object is still alive while a second is made, so a new one
        // never has the old one's address.
        gloox::TLSBase* firstTls = nullptr;
        for (int connection = 1; connection <= 2; ++connection) {
            SCOPED_TRACE(connection);
            TlsSession session;
            client.registerConnectionListener(&session);
            ASSERT_TRUE(client.connect(false));
            ASSERT_NE(nullptr, client.encryptionImpl());
            if (connection == 1) firstTls = client.encryptionImpl();
            EXPECT_EQ(firstTls, client.encryptionImpl()) << "a TLS object of its own for this connection";
            PumpUntil([&] { client.recv(20000); }, [&] { return session.filled || session.disconnected; });
            EXPECT_TRUE(session.tlsSeen);
            EXPECT_EQ(c.opens, session.verified);
            EXPECT_EQ(c.opens, session.filled);
            EXPECT_EQ(c.opens, session.connected);
            EXPECT_EQ(!c.opens, session.disconnected);
            if (!c.opens) {
                EXPECT_EQ(gloox::ConnTlsFailed, session.error);
            }
            client.disconnect();
            client.removeConnectionListener(&session);
        }
    }
}

// The end of a session met while parsing what the TLS and compression layers hand up (here the
// stream error "conflict" of a second login, inside the compressed stream inside TLS) must not
// clean those layers up while their own calls are still at work; the session ends once, cleanly.
TEST(XmppTlsTest, AStreamEndedInsideTlsAndCompressionEndsOnceAndCleanly) {
    EjabberdServer server;
    EjabberdOptions options;
    options.compression = true;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    ASSERT_TRUE(server.RegisterUser("twice", "pw", &error)) << error << server.LogText();
    StanzaRecorder first;
    skxmpp::Client client(gloox::JID("twice@localhost/skarvel"), "pw", server.ClientPort());
    client.setCACerts({TestCaFile()});
    client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlIncoming, &first);
    TlsSession session;
    client.registerConnectionListener(&session);
    ASSERT_TRUE(client.connect(false));
    ASSERT_TRUE(PumpUntil([&] { client.recv(20000); }, [&] { return session.filled || session.disconnected; }));
    ASSERT_TRUE(session.filled);
    EXPECT_NE(first.Find({"<compressed"}), "") << [&] {
        std::string all;
        for (auto& x : first.Received()) all += x + "\n";
        return all;
    }();

    skxmpp::Client second(gloox::JID("twice@localhost/skarvel"), "pw", server.ClientPort());
    second.setCACerts({TestCaFile()});
    TlsSession other;
    second.registerConnectionListener(&other);
    ASSERT_TRUE(second.connect(false));
    ASSERT_TRUE(PumpUntil(
        [&] {
            client.recv(10000);
            second.recv(10000);
        },
        [&] { return session.disconnected && other.filled; }));
    EXPECT_EQ(gloox::ConnStreamError, session.error);
    for (int i = 0; i < 20; ++i) client.recv(1000);
    EXPECT_EQ(gloox::ConnNotConnected, client.recv(1000)) << "ended once, nothing left open";
    second.disconnect();
}

}  // namespace
