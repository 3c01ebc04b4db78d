// TLS against ejabberd with a CA and a server certificate made by the test: a client that trusts
// that CA verifies the server and opens its session; one that trusts another CA (as the
// system's bundle would) sees an unverified certificate and the connection ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ejabberdserver.h"
#include "im/xmpp/client.h"
#include "im/xmpp/connectionlistener.h"
#include "tempdir.h"
#include "xmpppeers.h"

namespace {

bool Run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// A CA in dir/<name>-ca.crt; with a server, dir/server.pem holds its chain and key for "localhost".
bool MakeCa(const std::string& dir, const std::string& name) {
    return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
               " Test CA' -keyout " + dir + "/" + name + "-ca.key -out " + dir + "/" + name + "-ca.crt");
}

bool MakeServerCertificate(const std::string& dir, const std::string& ca) {
    WriteFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost\n");
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' -keyout " +
               dir + "/server.key -out " + dir + "/server.csr") &&
           Run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + dir + "/" + ca + "-ca.crt -CAkey " + dir +
               "/" + ca + "-ca.key -CAcreateserial -extfile " + dir + "/ext.cnf -out " + dir + "/server.crt") &&
           Run("cat " + dir + "/server.crt " + dir + "/" + ca + "-ca.crt " + dir + "/server.key > " + dir +
               "/server.pem");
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
    ASSERT_TRUE(MakeCa(certs.Path(), "service"));
    ASSERT_TRUE(MakeCa(certs.Path(), "stranger"));
    ASSERT_TRUE(MakeServerCertificate(certs.Path(), "service"));
    ASSERT_NE(std::string::npos, ReadFile(certs.Path() + "/server.pem").find("PRIVATE KEY"));
    EjabberdServer server;
    EjabberdOptions options;
    options.certFile = certs.Path() + "/server.pem";
    options.starttlsRequired = true;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    ASSERT_TRUE(server.RegisterUser("secure", "pw", &error)) << error << server.LogText();

    const struct {
        const char* trusted;
        bool opens;
    } cases[] = {
        {"service", true},
        {"stranger", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        skxmpp::Client client(gloox::JID("secure@localhost/skarvel"), "pw", server.ClientPort());
        client.setCACerts({certs.Path() + "/" + c.trusted + "-ca.crt"});
        // The second connection reuses the client's TLS object, which the library's disconnect
        // has re-initialised: the CAs must still be the ones trusted.
        for (int connection = 1; connection <= 2; ++connection) {
            SCOPED_TRACE(connection);
            TlsSession session;
            client.registerConnectionListener(&session);
            ASSERT_TRUE(client.connect(false));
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

}  // namespace
