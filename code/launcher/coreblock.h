// The block whose address is the one argument of the game core's "coreMain": a binary
// interface with the closed game library, so every field has a fixed 8-byte slot.
// Filled by the game launcher; read by the game core (and by our stand-in core).
#pragma once

#include <cstddef>
#include <cstdint>

class znTessaroNP;
class znMPClient;

// The message function the core calls for every notice and command request: owner, code, a, b.
using GameCorePostMessage = int (*)(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b);

struct GameCoreBlock {
    void* library;          // the core's own dynamic-loader handle
    uint64_t window;        // the plug-in's X window
    uint64_t parentWindow;  // the browser's X window
    uint64_t reserved;      // always 0
    int32_t argc;           // low half of its slot; the high half stays 0
    int32_t argcHigh;
    char** argv;  // argc texts, "plugin" first, then one null slot
    znMPClient* mpClient;
    int32_t* quitFlag;    // turns 1 when the plug-in asks the game to quit
    znTessaroNP* owner;   // first argument of postMessage
    const char* session;  // terminated, at most 1023 characters
    GameCorePostMessage postMessage;
    int32_t* gameInts;  // four integers inside the instance
};

static_assert(sizeof(void*) == 8, "the core block is laid out for 64-bit pointers");
static_assert(sizeof(GameCoreBlock) == 96, "the core block is twelve 8-byte slots");
static_assert(offsetof(GameCoreBlock, library) == 0, "core block: library");
static_assert(offsetof(GameCoreBlock, window) == 8, "core block: window");
static_assert(offsetof(GameCoreBlock, parentWindow) == 16, "core block: parentWindow");
static_assert(offsetof(GameCoreBlock, reserved) == 24, "core block: reserved");
static_assert(offsetof(GameCoreBlock, argc) == 32, "core block: argc");
static_assert(offsetof(GameCoreBlock, argcHigh) == 36, "core block: high half of argc's slot");
static_assert(offsetof(GameCoreBlock, argv) == 40, "core block: argv");
static_assert(offsetof(GameCoreBlock, mpClient) == 48, "core block: mpClient");
static_assert(offsetof(GameCoreBlock, quitFlag) == 56, "core block: quitFlag");
static_assert(offsetof(GameCoreBlock, owner) == 64, "core block: owner");
static_assert(offsetof(GameCoreBlock, session) == 72, "core block: session");
static_assert(offsetof(GameCoreBlock, postMessage) == 80, "core block: postMessage");
static_assert(offsetof(GameCoreBlock, gameInts) == 88, "core block: gameInts");

// The core's exported entry point and its name.
using GameCoreMain = int (*)(GameCoreBlock* block);
inline constexpr const char* GAME_CORE_ENTRY = "coreMain";
