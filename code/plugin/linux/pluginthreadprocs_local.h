// Game key names and the capture of the next key or button press on the X display.
// "CaptureNextInputEvent" starts CaptureInputThreadMain; the browser thread names the
// posted key with KeyCodeName when it raises "OnInputEvent".
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/pluginmessages.h"

typedef union _XEvent XEvent;

// Game key codes: printable ASCII stands for itself (letters in lower case),
// special keys have codes from 127 up, -1 is no key.
const int32_t KEY_CODE_NONE = -1;
const int32_t KEY_CODE_ESCAPE = 27;

struct KeyNameEntry {
    const char* name;
    int32_t code;
};

// 111 named keys in their defined order, ended by a row with a null name.
const int KEY_NAME_COUNT = 111;
extern const KeyNameEntry KeyNameTable[KEY_NAME_COUNT + 1];

// Game key codes of the X pointer buttons 1 to 11.
const int BUTTON_KEY_COUNT = 11;
extern const int32_t ButtonKeyTable[BUTTON_KEY_COUNT];

// The name of a game key code. The result may be a process-wide buffer that the
// next call overwrites: browser thread only, used at once.
const char* KeyCodeName(int32_t code);

// Sets code to the game key code of an X key press (-1 when the key has none) and
// answers the key's text in Latin-1, whatever the process locale (a buffer of the calling
// thread's own, overwritten by its next call), or null.
const char* TranslateXKey(XEvent* event, int32_t* code);

// What "CaptureNextInputEvent" hands to the capture thread; the thread owns it and deletes it.
struct znInputCaptureRecord {
    znTessaroNP* owner;
    PostPluginMessageFunc postMessage;
    uint64_t window;                       // the plug-in's X window; the thread opens a display connection of its own
    const std::atomic<int32_t>* stopFlag;  // the instance's closingThreadsFlag
};

// Thread body (pthread signature) started with a znInputCaptureRecord*. Posts exactly one
// PLUGIN_MSG_INPUT_EVENT (a = 0, b = the key): the captured key, or 27 ("ESCAPE") without
// a display or at teardown.
void* CaptureInputThreadMain(void* record);
