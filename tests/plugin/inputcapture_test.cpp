// Input capture against a real X server: Xvfb started per test, keys and buttons sent with xdotool.
#include "plugin/linux/pluginthreadprocs_local.h"

#include "messagesink.h"
#include "plugintest.h"
#include "xvfbserver.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

pthread_t StartCapture(MessageSink* sink, std::atomic<int32_t>* stopFlag) {
    auto* record = new znInputCaptureRecord{sink->Owner(), MessageSink::RecordMessage, 0, stopFlag};
    return StartOnDemandThread(CaptureInputThreadMain, record);
}

class InputCapture : public ::testing::Test {
protected:
    void SetUp() override {
        StartDisplayWithProbe(xvfb_, probe_);
        if (HasFatalFailure()) return;
    }

    // Starts a capture and returns once it holds the grabs.
    void BeginCapture() {
        thread_ = StartCapture(&sink_, &stopFlag_);
        running_ = true;
        ASSERT_TRUE(probe_->WaitForGrab()) << "the capture thread did not grab the keyboard";
    }

    // Waits for the one message of the capture, joins the thread and answers the key.
    int32_t EndCapture(bool releaseSeen = false) {
        if (!sink_.WaitForMessage(milliseconds(10000))) {
            ADD_FAILURE() << "no key was posted";
            stopFlag_ = 1;
        }
        pthread_join(thread_, nullptr);
        running_ = false;
        if (!releaseSeen) {
            EXPECT_TRUE(probe_->WaitForRelease()) << "the grabs were not released";
        }
        std::vector<PostedMessage> messages = sink_.Take();
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty()) return KEY_CODE_NONE;
        PostedMessage message = messages.back();
        EXPECT_EQ(message.code, PLUGIN_MSG_INPUT_EVENT);
        EXPECT_EQ(message.a, 0u);
        return static_cast<int32_t>(message.b);
    }

    void TearDown() override {
        if (running_) {
            stopFlag_ = 1;
            pthread_join(thread_, nullptr);
        }
        probe_.reset();
    }

    XvfbServer xvfb_;
    std::unique_ptr<FocusProbe> probe_;
    MessageSink sink_;
    std::atomic<int32_t> stopFlag_{0};
    pthread_t thread_{};
    bool running_ = false;
};

using Command = std::vector<std::string>;

// Gives the keysym an unused key code for the rest of the test. For a keysym the keymap
// lacks, xdotool maps a spare key only around its press and undoes it at once, which races
// the capture thread's first look at the keymap (it then sees a key without a symbol).
void MapSpareKey(Display* display, KeySym sym) {
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    ASSERT_NE(map, nullptr);
    int spare = 0;
    for (int code = maxCode; code >= minCode && spare == 0; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty) spare = code;
    }
    XFree(map);
    ASSERT_NE(spare, 0) << "no unused key code";
    XChangeKeyboardMapping(display, spare, 1, &sym, 1);
    XSync(display, False);
}

TEST_F(InputCapture, ReportsTheNextKeyOrButtonByItsGameKey) {
    MapSpareKey(probe_->Connection(), XK_twosuperior);
    const struct {
        std::vector<Command> held;  // modifiers pressed before the capture starts
        Command press;
        int32_t code;
        const char* name;
    } cases[] = {
        {{}, {"key", "a"}, 97, "a"},
        {{{"keydown", "shift"}}, {"key", "a"}, 97, "a"},
        {{{"keydown", "ctrl"}}, {"key", "a"}, 97, "a"},
        {{{"keydown", "shift"}}, {"key", "1"}, 33, "!"},
        {{}, {"key", "1"}, 49, "1"},
        {{}, {"key", "semicolon"}, 59, "SEMICOLON"},
        {{}, {"key", "shift"}, 138, "SHIFT"},
        {{}, {"key", "Escape"}, 27, "ESCAPE"},
        {{}, {"key", "KP_Begin"}, 164, "KP_5"},
        {{}, {"key", "KP_Home"}, 160, "KP_HOME"},
        {{}, {"key", "KP_Enter"}, 169, "KP_ENTER"},
        {{}, {"key", "F1"}, 145, "F1"},
        {{}, {"key", "F12"}, 156, "F12"},
        {{}, {"key", "twosuperior"}, 126, "~"},  // not in the stock keymap: on a spare key (above)
        {{}, {"click", "1"}, 178, "MOUSE1"},
        {{}, {"click", "2"}, 180, "MOUSE3"},
        {{}, {"click", "3"}, 179, "MOUSE2"},
        {{}, {"click", "4"}, 188, "MWHEELUP"},
        {{}, {"click", "5"}, 187, "MWHEELDOWN"},
        {{}, {"click", "10"}, 185, "MOUSE8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press[0] + " " + c.press[1]);
        for (const Command& command : c.held) Xdotool(command);
        BeginCapture();
        Xdotool(c.press);
        int32_t key = EndCapture();
        for (Command command : c.held) {
            command[0] = "keyup";
            Xdotool(command);
        }
        EXPECT_EQ(key, c.code);
        EXPECT_STREQ(KeyCodeName(key), c.name);
    }
}

// Sets the process locale to a UTF-8 one for the life of the object, as nearly every desktop's
// browser runs; the locale before it comes back afterwards.
class Utf8Locale {
public:
    Utf8Locale() : saved_(setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"C.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"}) {
            if (setlocale(LC_ALL, name)) {
                active_ = true;
                return;
            }
        }
    }
    ~Utf8Locale() { setlocale(LC_ALL, saved_.c_str()); }
    bool Active() const { return active_; }

private:
    std::string saved_;
    bool active_ = false;
};

// The key names count a character beyond ASCII by its one-byte (Latin-1) value, whatever the
// locale makes of its text: under UTF-8 "é" and "ÿ" are not both named by their first byte.
TEST_F(InputCapture, NamesACharacterBeyondASCIIByItsLatin1ValueUnderAUtf8Locale) {
    Utf8Locale utf8;
    ASSERT_TRUE(utf8.Active()) << "no UTF-8 locale on this machine (tools/setup.sh makes de_DE.UTF-8)";
    const struct {
        KeySym keysym;
        const char* press;
        int32_t code;
        const char* name;
    } cases[] = {
        {XK_eacute, "eacute", 0xe9, "AUX13"},
        {XK_ydiaeresis, "ydiaeresis", 0xff, "0xff"},
        {XK_sterling, "sterling", 0xa3, "KP_LEFTARROW"},
    };
    for (const auto& c : cases) MapSpareKey(probe_->Connection(), c.keysym);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press);
        BeginCapture();
        Xdotool({"key", c.press});
        int32_t key = EndCapture();
        EXPECT_EQ(key, c.code);
        EXPECT_STREQ(KeyCodeName(key), c.name);
    }
}

// Sets the logical number of the physical pointer button 9, which xdotool can press.
void MapButtonNine(Display* display, unsigned char logical) {
    unsigned char map[256];
    int count = XGetPointerMapping(display, map, sizeof map);
    ASSERT_GE(count, 9);
    for (int i = 0; i < count; ++i) {
        if (map[i] == logical) map[i] = map[8];  // logical numbers must stay distinct
    }
    map[8] = logical;
    ASSERT_EQ(XSetPointerMapping(display, map, count), MappingSuccess);
    XSync(display, False);
}

TEST_F(InputCapture, ReportsButtonElevenAndIgnoresButtonTwelve) {
    MapButtonNine(probe_->Connection(), 11);
    BeginCapture();
    Xdotool({"click", "9"});
    EXPECT_STREQ(KeyCodeName(EndCapture()), "MOUSE9");

    MapButtonNine(probe_->Connection(), 12);
    BeginCapture();
    Xdotool({"click", "9"});
    EXPECT_FALSE(sink_.WaitForMessage(milliseconds(200))) << "button 12 ended the capture";
    Xdotool({"click", "3"});
    EXPECT_EQ(EndCapture(), 179);
}

TEST_F(InputCapture, WaitsOnForAKeyWithoutTextOrGameKeyAndTracesEachEvent) {
    testing::internal::CaptureStdout();
    BeginCapture();
    Xdotool({"key", "Menu"});  // types nothing and is no game key
    EXPECT_FALSE(sink_.WaitForMessage(milliseconds(200))) << "Menu ended the capture";
    Xdotool({"key", "b"});
    EXPECT_EQ(EndCapture(), 98);
    std::string trace = testing::internal::GetCapturedStdout();
    // Menu pressed and released, then b pressed.
    EXPECT_TRUE(
        std::regex_match(trace, std::regex("(pluginthreadprocs_local\\.cpp:[0-9]+ key = -1 closingThreadsFlag = 0\n){2}"
                                           "pluginthreadprocs_local\\.cpp:[0-9]+ key = 98 closingThreadsFlag = 0\n")))
        << trace;
}

TEST_F(InputCapture, TeardownReleasesTheGrabsPromptlyAndPostsEscape) {
    BeginCapture();
    // Another client cannot take the keyboard while the capture holds it.
    Display* probe = probe_->Connection();
    EXPECT_EQ(XGrabKeyboard(probe, DefaultRootWindow(probe), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              AlreadyGrabbed);

    Clock::time_point stop = Clock::now();
    stopFlag_ = 1;
    ASSERT_TRUE(probe_->WaitForRelease(milliseconds(500))) << "the grabs outlived the teardown";
    auto released = std::chrono::duration_cast<milliseconds>(Clock::now() - stop).count();
    EXPECT_LT(released, 250);

    EXPECT_EQ(EndCapture(true), KEY_CODE_ESCAPE);
    EXPECT_EQ(XGrabKeyboard(probe, DefaultRootWindow(probe), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    EXPECT_EQ(XGrabPointer(probe, DefaultRootWindow(probe), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
}

TEST_F(InputCapture, APageMayStartTheNextCaptureFromOnInputEvent) {
    // A key-binding page asks for the next key as soon as it hears of one.
    testhost::Module::Get();
    ASSERT_EQ(InstallBrowserFuncs(testhost::BrowserTable()), NPERR_NO_ERROR);
    InProcessPage p;
    std::vector<std::string> keys;
    p.page.Define("OnInputEvent");
    p.page.OnEvent("OnInputEvent", [&](const testhost::Event& e) {
        keys.push_back(e.args.at(0).text);
        if (keys.size() == 1) {
            EXPECT_TRUE(p.page.Call("CaptureNextInputEvent").ok);
        }
    });
    auto deliver = [&](size_t count) {
        for (int i = 0; i < 300 && keys.size() < count; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            p.page.Call("NoOp");
        }
    };

    p.page.Call("CaptureNextInputEvent");
    ASSERT_TRUE(probe_->WaitForGrab());
    // Should the browser thread wait for the second capture, only a key press would free it.
    std::mutex mutex;
    std::condition_variable cv;
    bool delivered = false, rescued = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, milliseconds(3000), [&] { return delivered; })) {
            rescued = true;
            Xdotool({"key", "z"});
        }
    });
    Xdotool({"key", "a"});
    deliver(1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        delivered = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(rescued) << "the browser thread waited for the page's next capture";
    ASSERT_EQ(keys, std::vector<std::string>{"a"});

    // The second capture runs and reports the next key.
    ASSERT_TRUE(probe_->WaitForGrab());
    Xdotool({"key", "b"});
    deliver(2);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(InputCaptureWithoutDisplay, AnswersEscapeAtOnce) {
    setenv("DISPLAY", ":9999", 1);  // no server there
    MessageSink sink;
    std::atomic<int32_t> stopFlag{0};
    testing::internal::CaptureStderr();
    pthread_t thread = StartCapture(&sink, &stopFlag);
    bool posted = sink.WaitForMessage(milliseconds(1000));
    pthread_join(thread, nullptr);
    std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(posted);
    std::vector<PostedMessage> messages = sink.Take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, PLUGIN_MSG_INPUT_EVENT);
    EXPECT_EQ(messages[0].b, 27u);
    EXPECT_NE(errors.find("Error couldn't open the X display\n"), std::string::npos) << errors;
}

// TranslateXKey over the whole keysym table and the text rules: each keysym is bound to a
// spare key of the real server, and a key press of that key is translated.
class TranslateXKeyOnServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xvfb_.Start(&error)) << error;
        admin_ = XOpenDisplay(xvfb_.Display().c_str());
        ASSERT_TRUE(admin_);
        int first, last, perKey;
        XDisplayKeycodes(admin_, &first, &last);
        KeySym* map = XGetKeyboardMapping(admin_, first, last - first + 1, &perKey);
        for (int k = last; k >= first && !spare_; --k) {
            bool unused = true;
            for (int i = 0; i < perKey; ++i) unused = unused && map[(k - first) * perKey + i] == NoSymbol;
            if (unused) spare_ = k;
        }
        XFree(map);
        ASSERT_NE(spare_, 0) << "no unused key code";
    }
    void TearDown() override {
        if (admin_) XCloseDisplay(admin_);
    }

    // Binds the spare key to {plain, shifted} and translates a press of it with the modifier state.
    int32_t Translate(KeySym plain, KeySym shifted, unsigned state, std::string* text) {
        KeySym syms[2] = {plain, shifted};
        XChangeKeyboardMapping(admin_, spare_, 2, syms, 1);
        XSync(admin_, False);
        Display* client = XOpenDisplay(xvfb_.Display().c_str());  // a fresh connection reads the new keymap
        XEvent event{};
        event.xkey.type = KeyPress;
        event.xkey.display = client;
        event.xkey.window = DefaultRootWindow(client);
        event.xkey.root = event.xkey.window;
        event.xkey.keycode = spare_;
        event.xkey.state = state;
        event.xkey.same_screen = True;
        int32_t code = 12345;
        const char* result = TranslateXKey(&event, &code);
        *text = result ? result : "<null>";
        XCloseDisplay(client);
        return code;
    }

    XvfbServer xvfb_;
    Display* admin_ = nullptr;
    int spare_ = 0;
};

TEST_F(TranslateXKeyOnServer, GivesTheGameKeyOfEveryListedKeysym) {
    const struct {
        KeySym keysym;
        int32_t code;
    } table[] = {
        {XK_space, 32},       {XK_KP_Space, 32},    {XK_parenright, 48},   {XK_exclam, 49},       {XK_at, 50},
        {XK_numbersign, 51},  {XK_dollar, 52},      {XK_percent, 53},      {XK_asciicircum, 54},  {XK_ampersand, 55},
        {XK_asterisk, 56},    {XK_parenleft, 57},   {XK_twosuperior, 126}, {XK_BackSpace, 127},   {XK_Tab, 9},
        {XK_Return, 13},      {XK_Pause, 131},      {XK_Escape, 27},       {XK_Home, 143},        {XK_Left, 134},
        {XK_Up, 132},         {XK_Right, 135},      {XK_Down, 133},        {XK_Prior, 142},       {XK_Next, 141},
        {XK_End, 144},        {XK_Execute, 137},    {XK_Control_L, 137},   {XK_Control_R, 137},   {XK_Insert, 139},
        {XK_KP_Enter, 169},   {XK_KP_Home, 160},    {XK_KP_7, 160},        {XK_KP_Up, 161},       {XK_KP_8, 161},
        {XK_KP_Prior, 162},   {XK_KP_9, 162},       {XK_KP_Left, 163},     {XK_KP_4, 163},        {XK_KP_Begin, 164},
        {XK_KP_Right, 165},   {XK_KP_6, 165},       {XK_KP_End, 166},      {XK_KP_1, 166},        {XK_KP_Down, 167},
        {XK_KP_2, 167},       {XK_KP_Next, 168},    {XK_KP_3, 168},        {XK_KP_Insert, 170},   {XK_KP_0, 170},
        {XK_KP_Delete, 171},  {XK_KP_Decimal, 171}, {XK_KP_Divide, 172},   {XK_KP_Subtract, 173}, {XK_KP_Add, 174},
        {XK_KP_Multiply, 42}, {XK_F1, 145},         {XK_F2, 146},          {XK_F3, 147},          {XK_F4, 148},
        {XK_F5, 149},         {XK_F6, 150},         {XK_F7, 151},          {XK_F8, 152},          {XK_F9, 153},
        {XK_F10, 154},        {XK_F11, 155},        {XK_F12, 156},         {XK_Shift_L, 138},     {XK_Shift_R, 138},
        {XK_Meta_L, 136},     {XK_Meta_R, 136},     {XK_Alt_L, 136},       {XK_Alt_R, 136},       {XK_Super_L, 128},
        {XK_Delete, 140},
    };
    std::string text;
    for (const auto& row : table) {
        EXPECT_EQ(Translate(row.keysym, NoSymbol, 0, &text), row.code) << XKeysymToString(row.keysym);
    }
    // The unshifted keysym decides, whatever the modifiers make the key type.
    EXPECT_EQ(Translate(XK_exclam, XK_1, ShiftMask, &text), 49);
    EXPECT_EQ(Translate(XK_F5, NoSymbol, ControlMask | ShiftMask, &text), 149);
}

// Two pages may capture at once: each capture thread's key text is its own.
TEST_F(TranslateXKeyOnServer, TwoCapturesAtOnceEachKeepTheirOwnText) {
    pthread_barrier_t bothTranslated;
    pthread_barrier_init(&bothTranslated, nullptr, 2);
    auto capture = [&](KeySym keysym, const char* expected, std::string* seen) {
        Display* client = XOpenDisplay(xvfb_.Display().c_str());
        XEvent event{};
        event.xkey.type = KeyPress;
        event.xkey.display = client;
        event.xkey.window = DefaultRootWindow(client);
        event.xkey.root = event.xkey.window;
        event.xkey.keycode = XKeysymToKeycode(client, keysym);
        event.xkey.same_screen = True;
        int32_t code = KEY_CODE_NONE;
        const char* text = TranslateXKey(&event, &code);
        pthread_barrier_wait(&bothTranslated);  // the other capture has translated its key too
        *seen = text ? text : "<null>";
        EXPECT_STREQ(text, expected);
        XCloseDisplay(client);
    };
    std::string first, second;
    std::thread a(capture, XK_a, "a", &first);
    std::thread b(capture, XK_b, "b", &second);
    a.join();
    b.join();
    pthread_barrier_destroy(&bothTranslated);
    EXPECT_EQ(first, "a");
    EXPECT_EQ(second, "b");
}

TEST_F(TranslateXKeyOnServer, GoesByTheTextOfOtherKeys) {
    const struct {
        KeySym plain;
        KeySym shifted;
        unsigned state;
        int32_t code;
        const char* text;
    } cases[] = {
        {XK_a, XK_A, 0, 97, "a"},
        {XK_a, XK_A, ShiftMask, 97, "A"},
        {XK_a, XK_A, ControlMask, 97, "\x01"},
        {XK_z, XK_Z, ControlMask, 122, "\x1a"},
        {XK_1, XK_exclam, ShiftMask, 33, "!"},
        {XK_KP_5, NoSymbol, 0, 53, "5"},  // KP_5 itself is not listed: its text "5" counts
        {XK_semicolon, XK_colon, 0, 59, ";"},
        // Beyond ASCII the text is the character's Latin-1 byte in every locale, and a
        // character that Latin-1 lacks has none.
        {XK_eacute, XK_Eacute, 0, 0xe9, "\xe9"},
        {XK_eacute, XK_Eacute, ShiftMask, 0xc9, "\xc9"},
        {XK_ydiaeresis, NoSymbol, 0, 0xff, "\xff"},
        {XK_EuroSign, NoSymbol, 0, -1, "<null>"},
        {XK_Caps_Lock, NoSymbol, 0, -1, "<null>"},
        {XK_Super_R, NoSymbol, 0, -1, "<null>"},
    };
    for (bool utf8 : {false, true}) {
        std::unique_ptr<Utf8Locale> locale;
        if (utf8) {
            locale = std::make_unique<Utf8Locale>();
            ASSERT_TRUE(locale->Active()) << "no UTF-8 locale on this machine";
        }
        SCOPED_TRACE(setlocale(LC_CTYPE, nullptr));
        for (const auto& c : cases) {
            std::string text;
            EXPECT_EQ(Translate(c.plain, c.shifted, c.state, &text), c.code) << XKeysymToString(c.plain);
            EXPECT_EQ(text, c.text) << XKeysymToString(c.plain);
        }
    }
}

}  // namespace
