// Game key names, X key translation and the input-capture thread.
#include "plugin/linux/pluginthreadprocs_local.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

const KeyNameEntry KeyNameTable[KEY_NAME_COUNT + 1] = {
    {"TAB", 9},
    {"ENTER", 13},
    {"ESCAPE", 27},
    {"SPACE", 32},
    {"BACKSPACE", 127},
    {"UPARROW", 132},
    {"DOWNARROW", 133},
    {"LEFTARROW", 134},
    {"RIGHTARROW", 135},
    {"ALT", 136},
    {"CTRL", 137},
    {"SHIFT", 138},
    {"COMMAND", 128},
    {"CAPSLOCK", 129},
    {"F1", 145},
    {"F2", 146},
    {"F3", 147},
    {"F4", 148},
    {"F5", 149},
    {"F6", 150},
    {"F7", 151},
    {"F8", 152},
    {"F9", 153},
    {"F10", 154},
    {"F11", 155},
    {"F12", 156},
    {"INS", 139},
    {"DEL", 140},
    {"PGDN", 141},
    {"PGUP", 142},
    {"HOME", 143},
    {"END", 144},
    {"MOUSE1", 178},
    {"MOUSE2", 179},
    {"MOUSE3", 180},
    {"MOUSE4", 181},
    {"MOUSE5", 182},
    {"MOUSE6", 183},
    {"MOUSE7", 184},
    {"MOUSE8", 185},
    {"MOUSE9", 186},
    {"MWHEELUP", 188},
    {"MWHEELDOWN", 187},
    {"JOY1", 189},
    {"JOY2", 190},
    {"JOY3", 191},
    {"JOY4", 192},
    {"JOY5", 193},
    {"JOY6", 194},
    {"JOY7", 195},
    {"JOY8", 196},
    {"JOY9", 197},
    {"JOY10", 198},
    {"JOY11", 199},
    {"JOY12", 200},
    {"JOY13", 201},
    {"JOY14", 202},
    {"JOY15", 203},
    {"JOY16", 204},
    {"JOY17", 205},
    {"JOY18", 206},
    {"JOY19", 207},
    {"JOY20", 208},
    {"JOY21", 209},
    {"JOY22", 210},
    {"JOY23", 211},
    {"JOY24", 212},
    {"JOY25", 213},
    {"JOY26", 214},
    {"JOY27", 215},
    {"JOY28", 216},
    {"JOY29", 217},
    {"JOY30", 218},
    {"JOY31", 219},
    {"JOY32", 220},
    {"AUX1", 221},
    {"AUX2", 222},
    {"AUX3", 223},
    {"AUX4", 224},
    {"AUX5", 225},
    {"AUX6", 226},
    {"AUX7", 227},
    {"AUX8", 228},
    {"AUX9", 229},
    {"AUX10", 230},
    {"AUX11", 231},
    {"AUX12", 232},
    {"AUX13", 233},
    {"AUX14", 234},
    {"AUX15", 235},
    {"AUX16", 236},
    {"KP_HOME", 160},
    {"KP_UPARROW", 161},
    {"KP_PGUP", 162},
    {"KP_LEFTARROW", 163},
    {"KP_5", 164},
    {"KP_RIGHTARROW", 165},
    {"KP_END", 166},
    {"KP_DOWNARROW", 167},
    {"KP_PGDN", 168},
    {"KP_ENTER", 169},
    {"KP_INS", 170},
    {"KP_DEL", 171},
    {"KP_SLASH", 172},
    {"KP_MINUS", 173},
    {"KP_PLUS", 174},
    {"KP_NUMLOCK", 175},
    {"KP_STAR", 176},
    {"KP_EQUALS", 177},
    {"PAUSE", 131},
    {"SEMICOLON", 59},
    {nullptr, 0},
};

// X button 2 (middle) is MOUSE3 and button 3 (right) is MOUSE2, as the game binds them.
const int32_t ButtonKeyTable[BUTTON_KEY_COUNT] = {178, 180, 179, 188, 187, 181, 182, 183, 184, 185, 186};

const char* KeyCodeName(int32_t code) {
    static char text[5];
    if (code == KEY_CODE_NONE) return "<KEY NOT FOUND>";
    if (static_cast<uint32_t>(code) > 255) return "<OUT OF RANGE>";
    // The double quote and the semicolon would break the game's binding syntax.
    if (code >= 33 && code <= 126 && code != '"' && code != ';') {
        text[0] = static_cast<char>(code);
        text[1] = 0;
        return text;
    }
    for (const KeyNameEntry* row = KeyNameTable; row->name; ++row) {
        if (row->code == code) return row->name;
    }
    snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(code));
    return text;
}

namespace {

struct KeysymCode {
    KeySym keysym;
    int32_t code;
};

// Unshifted keysyms with a game key of their own; the shifted digit row maps to its
// digit so that a keymap whose unshifted symbols are "!@#..." still binds "1", "2", ...
const KeysymCode KeysymTable[] = {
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

// XLookupString writes the text in the encoding of the process locale (two bytes for "é"
// under UTF-8), but game keys count a character by its one-byte Latin-1 value. Text beyond
// ASCII is therefore taken from the keysym it was typed as: its Latin-1 byte, or no text for
// a character that Latin-1 lacks, as in a Latin-1 locale.
int Latin1Text(KeySym typed, char* text) {
    const KeySym UNICODE_KEYSYM = 0x1000000;  // keysyms that carry a Unicode code point
    if (typed >= UNICODE_KEYSYM) typed -= UNICODE_KEYSYM;
    if (typed < 0x80 || typed > 0xff) {
        text[0] = 0;
        return 0;
    }
    text[0] = static_cast<char>(typed);
    text[1] = 0;
    return 1;
}

}  // namespace

const char* TranslateXKey(XEvent* event, int32_t* code) {
    // One per capture thread: two pages may capture at the same time.
    thread_local char text[64];
    *code = KEY_CODE_NONE;
    KeySym keysym = XLookupKeysym(&event->xkey, 0);
    KeySym typed = NoSymbol;
    int length = XLookupString(&event->xkey, text, sizeof text - 1, &typed, nullptr);
    if (length < 0) length = 0;
    text[length] = 0;
    if (length > 0 && static_cast<unsigned char>(text[0]) >= 0x80) length = Latin1Text(typed, text);

    for (const KeysymCode& row : KeysymTable) {
        if (row.keysym == keysym) {
            *code = row.code;
            return length ? text : nullptr;
        }
    }
    if (length) {
        int c = static_cast<unsigned char>(text[0]);
        if (c >= 'A' && c <= 'Z') {
            *code = c + 32;
        } else if (c >= 1 && c <= 26) {  // a control letter
            *code = c + 96;
        } else {
            *code = c;
        }
        return text;
    }
    return nullptr;
}

namespace {

const char* SourceFileName() {
    const char* slash = strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

void PostKey(const znInputCaptureRecord& record, int32_t key) {
    record.postMessage(record.owner, PLUGIN_MSG_INPUT_EVENT, 0, static_cast<uint64_t>(key));
}

}  // namespace

void* CaptureInputThreadMain(void* arg) {
    std::unique_ptr<znInputCaptureRecord> record(static_cast<znInputCaptureRecord*>(arg));
    int32_t key = KEY_CODE_NONE;

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fputs("Error couldn't open the X display\n", stderr);
        PostKey(*record, KEY_CODE_ESCAPE);
        return nullptr;
    }
    Window root = RootWindow(display, DefaultScreen(display));
    XSync(display, False);
    // A grab another client holds is not detected: the player then presses again or escapes.
    XGrabPointer(display, root, True, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, root, None,
                 CurrentTime);
    XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(display, False);

    // Polled rather than blocking in Xlib, so that teardown is seen within 10 ms.
    while (key < 0 && record->stopFlag->load() == 0) {
        if (!XPending(display)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            TranslateXKey(&event, &key);
        } else if (event.type == ButtonPress) {
            unsigned button = event.xbutton.button;
            if (button >= 1 && button <= BUTTON_KEY_COUNT) key = ButtonKeyTable[button - 1];
        }
        printf("%s:%i key = %i closingThreadsFlag = %i\n", SourceFileName(), __LINE__, key, record->stopFlag->load());
        fflush(stdout);
    }

    XSync(display, False);
    XUngrabPointer(display, CurrentTime);
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    // One connection per capture: without closing it every capture would keep an X client slot.
    XCloseDisplay(display);

    PostKey(*record, key < 0 ? KEY_CODE_ESCAPE : key);
    return nullptr;
}
