// Key capture and bug reports as a page sees them: the built plug-in in the test host, a
// private Xvfb with keys sent by xdotool, and an upload server on 127.0.0.1 that never answers.
#include "testhost.h"

#include "../launcher/silentserver.h"
#include "tempdir.h"
#include "xvfbserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using testhost::Event;
using testhost::Value;

// Each test gets its own display, home directory and page. The tests wait on the probe to learn
// when the capture thread holds or has dropped its grabs, since the page itself gets no sign of
// either.
class CaptureAndBugReportPage : public ::testing::Test {
protected:
    void SetUp() override {
        StartDisplayWithProbe(xvfb_, probe_);
        // A fatal failure inside the helper only leaves the helper, so SetUp has to stop here
        // itself.
        if (HasFatalFailure()) return;
        crashHome_ = home_.Path() + "/.skarvel/skarvel/home";
        for (const std::string& name : testhost::AllPageEvents()) page_.Define(name);
        ASSERT_EQ(page_.New(), NPERR_NO_ERROR);
        // Drained so that the tests can compare the received events with an exact list.
        page_.TakeEvents();  // "OnPluginReady"
    }

    // Calls "NoOp" until the page has received an event, or two seconds have passed.
    std::vector<Event> AwaitEvents() {
        for (int i = 0; i < 200; ++i) {
            page_.Call("NoOp");
            // Stops at the first batch, so a later event is not in the result; a test that rules
            // out a second one has to look again.
            if (!page_.Events().empty()) break;
            std::this_thread::sleep_for(milliseconds(10));
        }
        // After a timeout this is an empty list, so the caller's comparison fails instead of
        // hanging.
        return page_.TakeEvents();
    }

    void WriteCrashFiles() {
        WriteFile(crashHome_ + "/tessaro_crash.txt", "report text\n");
        // The length is given because the text holds a zero byte; without it only the four letters
        // would be written.
        WriteFile(crashHome_ + "/tessaro_crash.dmp", std::string("MDMP\0\1\2\3", 8));
    }
    // True while either file is left, so expecting false demands that both are gone.
    bool CrashFilesPresent() const {
        return FileExists(crashHome_ + "/tessaro_crash.txt") || FileExists(crashHome_ + "/tessaro_crash.dmp");
    }

    // Members are destroyed in reverse order: the page goes first, while the home directory, the
    // probe and the display still exist.
    XvfbServer xvfb_;
    std::unique_ptr<FocusProbe> probe_;
    TempHome home_;
    std::string crashHome_;
    testhost::Page page_{"http://www.skarvel.test/play"};
};

TEST_F(CaptureAndBugReportPage, TheNextKeyArrivesAsOnInputEventWithItsName) {
    const struct {
        std::vector<std::string> press;
        const char* name;
    } cases[] = {
        {{"key", "a"}, "a"},
        {{"key", "F12"}, "F12"},
        {{"click", "3"}, "MOUSE2"},
        {{"key", "Escape"}, "ESCAPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::Result r = page_.Call("CaptureNextInputEvent");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, Value::Void());
        // The call returns before any key is pressed. A key sent before the grab is held could be
        // missed by the capture.
        ASSERT_TRUE(probe_->WaitForGrab());
        Xdotool(c.press);
        EXPECT_EQ(AwaitEvents(), std::vector<Event>{Event("OnInputEvent", {Value::String(c.name)})});
        // The next round waits for a grab again, and without this wait it could mistake the old
        // one for its own.
        EXPECT_TRUE(probe_->WaitForRelease());
    }
}

TEST_F(CaptureAndBugReportPage, ASecondCaptureWhileOneRunsStillGivesOneEventPerKey) {
    page_.Call("CaptureNextInputEvent");
    ASSERT_TRUE(probe_->WaitForGrab());
    // Made while the first capture still holds the grab; one key press must still give one event.
    page_.Call("CaptureNextInputEvent");
    Xdotool({"key", "b"});
    EXPECT_EQ(AwaitEvents(), std::vector<Event>{Event("OnInputEvent", {Value::String("b")})});
    ASSERT_TRUE(probe_->WaitForRelease());
    // Gives a duplicate that was posted late one more chance to be delivered before the list is
    // checked.
    page_.Call("NoOp");
    EXPECT_TRUE(page_.TakeEvents().empty());

    // The ignored second request must not leave the plug-in unable to capture again.
    page_.Call("CaptureNextInputEvent");
    ASSERT_TRUE(probe_->WaitForGrab()) << "no capture after the first one ended";
    Xdotool({"click", "5"});
    EXPECT_EQ(AwaitEvents(), std::vector<Event>{Event("OnInputEvent", {Value::String("MWHEELDOWN")})});
}

TEST_F(CaptureAndBugReportPage, RemovingThePageDuringACaptureReleasesTheGrabs) {
    page_.Call("CaptureNextInputEvent");
    ASSERT_TRUE(probe_->WaitForGrab());
    EXPECT_EQ(page_.Destroy(), NPERR_NO_ERROR);  // joins the capture thread
    // Destroy has already joined the thread, so a short limit is enough here.
    EXPECT_TRUE(probe_->WaitForRelease(milliseconds(500)));
    EXPECT_TRUE(page_.TakeEvents().empty());
}

TEST_F(CaptureAndBugReportPage, RemovingThePageDuringAnUploadAbandonsItAndDeletesTheCrashFiles) {
    // Lives until the end of the test and keeps the connection open, so the upload cannot end
    // because the server hung up.
    SilentServer silent;
    WriteCrashFiles();

    std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/upload";
    page_.Call("SubmitBugReport", {Value::String(url), Value::String("stalls")});
    std::string head;
    // Ensures the upload is under way; otherwise the page might be removed before the thread had
    // connected, and the test would not cover a stalled transfer.
    ASSERT_TRUE(silent.ReceiveRequestHead(&head)) << "the upload never reached the server";

    EXPECT_EQ(page_.Destroy(), NPERR_NO_ERROR);  // joins the bug-report thread
    // The files are deleted although the report was never answered, so an abandoned upload is not
    // tried again from them.
    EXPECT_FALSE(CrashFilesPresent());
    EXPECT_TRUE(page_.TakeEvents().empty());
}

}  // namespace
