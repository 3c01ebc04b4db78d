// Helpers for in-process tests of the instance: a test-host page holding an
// instance built here (not by the loaded module), active or inactive.
#pragma once

#include <gtest/gtest.h>

#include "plugin/browser.h"
#include "plugin/instance.h"
#include "testhost.h"

// Checks that a test gives back every block of browser memory it got, frees none
// twice and calls the browser only on its thread.
class BrowserMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::Module::Get();
        ASSERT_EQ(InstallBrowserFuncs(testhost::BrowserTable()), NPERR_NO_ERROR);
        before_ = testhost::Memory();
    }
    void TearDown() override {
        const testhost::MemoryStats after = testhost::Memory();
        EXPECT_EQ(after.live, before_.live) << "browser memory leaked";
        EXPECT_EQ(after.badFrees, before_.badFrees) << "browser memory freed twice, or not the browser's";
        EXPECT_EQ(testhost::OffThreadCalls(), 0) << "the browser was called off its thread";
    }
    testhost::MemoryStats before_;
};

// A page whose scriptable object is an instance made in this process.
struct InProcessPage {
    explicit InProcessPage(bool active = true, const char* baseUrl = "http://www.skarvel.test/") {
        instance = active ? new znTessaroNP(page.Npp(), BrowserFuncs(), baseUrl)
                          : new znTessaroNP(page.Npp(), BrowserFuncs(), baseUrl, znInactiveInstance{});
        page.Adopt(instance->Retain());  // the page's reference ends the instance with the page
    }
    testhost::Page page;
    znTessaroNP* instance;
};
