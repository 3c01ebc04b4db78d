// Reference counting and teardown of instances built in this process, where a
// derived class can count how often the instance ends.
#include <gtest/gtest.h>

#include "plugin/pluginmessages.h"
#include "plugintest.h"

namespace {

int g_destroyed = 0;

struct CountedInstance : znTessaroNP {
    using znTessaroNP::znTessaroNP;
    ~CountedInstance() override { ++g_destroyed; }
};

class InstanceLifetime : public BrowserMemoryTest {
protected:
    void SetUp() override {
        BrowserMemoryTest::SetUp();
        g_destroyed = 0;
    }
};

TEST_F(InstanceLifetime, EndsExactlyOnceWhicheverReferenceGoesLast) {
    NPNetscapeFuncs* browser = testhost::BrowserTable();
    for (bool pluginLast : {false, true}) {
        testhost::Page page;
        g_destroyed = 0;
        auto* instance = new CountedInstance(page.Npp(), BrowserFuncs(), "http://www.skarvel.test/");
        instance->Retain();  // NPP_New's reference
        instance->Retain();  // two scriptable requests of the browser
        instance->Retain();
        EXPECT_EQ(instance->referenceCount, 3u);
        if (pluginLast) {
            browser->releaseobject(instance);
            browser->releaseobject(instance);
            EXPECT_EQ(g_destroyed, 0);
            EXPECT_EQ(instance->Release(), nullptr);
        } else {
            EXPECT_EQ(instance->Release(), instance);
            browser->releaseobject(instance);
            EXPECT_EQ(g_destroyed, 0);
            browser->releaseobject(instance);  // deallocate
        }
        EXPECT_EQ(g_destroyed, 1) << (pluginLast ? "plug-in last" : "browser last");
    }
}

TEST_F(InstanceLifetime, APageHandlerThatRemovesThePluginEndsItAfterTheCall) {
    testhost::Page page;
    page.Define({"OnHeartbeat", "OnGameExit"});
    auto* instance = new CountedInstance(page.Npp(), BrowserFuncs(), "http://www.skarvel.test/");
    page.Adopt(instance->Retain());
    PostPluginMessage(instance, PLUGIN_MSG_HEARTBEAT, 0, 0);
    PostPluginMessage(instance, PLUGIN_MSG_GAME_EXIT, 0, 0);
    page.OnEvent("OnHeartbeat", [&](const testhost::Event&) {
        page.ReleaseScriptable();  // the browser drops the object right after NPP_Destroy
        EXPECT_EQ(g_destroyed, 0);
    });
    EXPECT_TRUE(page.Call("NoOp").ok);
    EXPECT_EQ(g_destroyed, 1);
    // The drain went on to the end before the instance went.
    EXPECT_EQ(page.EventNames(), (std::vector<std::string>{"OnHeartbeat", "OnGameExit"}));
}

TEST_F(InstanceLifetime, BaseUrlKeeps255Characters) {
    const std::string longUrl = "http://" + std::string(300, 'a') + "/";
    InProcessPage p(true, longUrl.c_str());
    EXPECT_EQ(std::string(p.instance->BaseUrl()), longUrl.substr(0, 255));
}

TEST_F(InstanceLifetime, QueuedMessagesAreFreedAtTeardown) {
    // ASan's leak check sees texts that teardown forgot.
    InProcessPage p;
    char* name = new char[8]{'a', '.', 'k', 'p', 'k', 0};
    PostPluginMessage(p.instance, PLUGIN_MSG_XFER_STARTED, reinterpret_cast<uintptr_t>(name), 10);
    PostPluginMessage(p.instance, PLUGIN_MSG_BIND_CHANGED, reinterpret_cast<uintptr_t>(strdup("k")),
                      reinterpret_cast<uintptr_t>(strdup("+jump")));
}

}  // namespace
