// Messages to the browser thread. Every other thread (worker, input capture, bug
// report, the game core) reaches the page only by posting a PluginMessage through
// PostPluginMessage; the browser thread drains the instance's queue before each
// script call and turns each message into a page event (znTessaroNP::DispatchMessages).
// This module holds the codes, what each carries and what a full queue does with it,
// the 1024-entry queue and the sixteen game-command slots, both under the one
// message-queue mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "plugin/linux/sysmutex.h"

class znTessaroNP;

// A message: a code and two 64-bit words whose meaning the code gives.
struct PluginMessage {
    int32_t code;
    uint64_t a;
    uint64_t b;
};

// The codes are shared with the game core: never renumber them.
enum : int32_t {
    PLUGIN_MSG_GAME_EXIT = 0x8002,
    PLUGIN_MSG_XFER_STARTED = 0x8065,
    PLUGIN_MSG_XFER_UPDATE = 0x8066,
    PLUGIN_MSG_XFER_DONE = 0x8067,
    PLUGIN_MSG_BUGREPORT_DONE = 0x8069,
    PLUGIN_MSG_CVAR_CHANGED = 0x806A,
    PLUGIN_MSG_BIND_CHANGED = 0x806B,
    PLUGIN_MSG_INPUT_EVENT = 0x806C,
    PLUGIN_MSG_VID_RESTART = 0x806D,
    PLUGIN_MSG_IM_EVENTS = 0x8070,
    PLUGIN_MSG_TOURNEY_EVENT_TEXT = 0x8071,
    PLUGIN_MSG_TOURNEY_EVENT = 0x8072,
    PLUGIN_MSG_HEARTBEAT = 0x8073,
    PLUGIN_MSG_DOWNLOAD_GROUP = 0x8074,
    PLUGIN_MSG_DOWNLOAD_ERROR = 0x8075,
    PLUGIN_MSG_LFG_TEXT = 0x8076,
    PLUGIN_MSG_LFG = 0x8077,
    PLUGIN_MSG_COMM_NOTICE_TEXT = 0x8078,
    PLUGIN_MSG_COMM_NOTICE = 0x8079,
    PLUGIN_MSG_GET_COMMAND = 0x807A,
    PLUGIN_MSG_CALL = 0x807B,
};

// What a message owns until its handler has run; a dropped message is freed the same way.
enum class PluginPayload {
    None,
    ArrayTextA,     // a: text from new[]
    ArrayTextB,     // b: text from new[]
    MallocTextsAB,  // a and b: texts from malloc
    CvarRecordB,    // b: the game core's setting-change record (malloc), with two malloc texts
};

// The setting-change record of PLUGIN_MSG_CVAR_CHANGED is the game core's layout;
// only these three fields are read.
constexpr size_t CVAR_RECORD_NUMBER_OFFSET = 8;  // int32, little-endian
constexpr size_t CVAR_RECORD_NAME_OFFSET = 32;   // char* from malloc
constexpr size_t CVAR_RECORD_VALUE_OFFSET = 40;  // char* from malloc

struct CvarChange {
    const char* name;
    const char* value;
    int32_t number;
};
CvarChange ReadCvarRecord(const void* record);

// What a post that finds 1024 messages waiting does with its message. Outcomes (a run's
// error, the IM notice, whatever ends a thread or a game) must reach the page however
// long it stays away; progress only needs its newest value.
enum class WhenQueueFull {
    Drop,           // dropped; what it carries is freed
    MergeProgress,  // folded into the newest waiting progress of the same file, else dropped
    Keep,           // waits beside the full queue
    KeepOne,        // waits beside the full queue unless one of its code already waits
};

PluginPayload PayloadOfMessage(int32_t code);
WhenQueueFull WhenQueueFullOf(int32_t code);
// Frees what the message carries as its handler would (queue full, teardown).
void FreePluginMessagePayload(const PluginMessage& msg);

constexpr int32_t PLUGIN_MESSAGE_QUEUE_SIZE = 1024;
constexpr int GAME_COMMAND_SLOTS = 16;
constexpr int GAME_COMMAND_SIZE = 1024;

// Game commands from the page for the game core. Filled slots are always a
// prefix, slot 0 the oldest. The caller holds the message-queue mutex.
class GameCommandQueue {
public:
    GameCommandQueue();
    // Copies at most 1023 characters into the first empty slot; false when all
    // sixteen are full (the command is dropped). An empty text queues nothing.
    bool Append(const char* text);
    // Moves the front command into buf (cut to size - 1, rest zeroed, last byte 0);
    // with none waiting, "quit" when a quit was requested, else the empty text.
    void TakeFront(char* buf, uint64_t size, bool quitRequested);
    int Count() const;

private:
    char slots_[GAME_COMMAND_SLOTS][GAME_COMMAND_SIZE];
};

// The instance's message queue and command slots under one recursive mutex, the
// innermost lock of the system: nothing else is locked while it is held.
class PluginMessageQueue {
public:
    PluginMessageQueue();
    ~PluginMessageQueue();  // frees what still-queued messages carry
    PluginMessageQueue(const PluginMessageQueue&) = delete;
    PluginMessageQueue& operator=(const PluginMessageQueue&) = delete;

    // Takes the message-queue mutex. False when the message was dropped: the caller
    // still owns what it carries. With 1024 messages waiting, the message's
    // WhenQueueFull decides: kept messages wait beside the full queue and join its
    // tail, in post order, as soon as there is room; progress is merged or dropped.
    bool Post(const PluginMessage& msg);
    // Takes the message-queue mutex; false when the queue is empty.
    bool TakeFront(PluginMessage& msg);
    // Read without the mutex: a stale count only delays a message to the next test.
    int32_t Count() const { return count_.load(std::memory_order_acquire); }

    // Takes the message-queue mutex.
    bool AppendCommand(const char* text);
    // Takes the message-queue mutex; quitRequested is asked under it.
    void AnswerCommandRequest(char* buf, uint64_t size, const std::function<bool()>& quitRequested);
    int CommandCount() const;

    // The kept messages that wait beside a full queue may hold this many of one code:
    // the system has at most two of a code in flight, so only a faulty poster
    // reaches it, and its further posts then replace its own newest, never another
    // code's. Kept messages carry no heap payload.
    static constexpr int HELD_BACK_PER_CODE = 4;
    static constexpr int HELD_BACK_SIZE = 5 * HELD_BACK_PER_CODE;

private:
    // The caller holds the mutex.
    bool HoldBack(const PluginMessage& msg);
    bool Waits(int32_t code) const;

    mutable znRecursiveMutex mutex_;
    PluginMessage messages_[PLUGIN_MESSAGE_QUEUE_SIZE];
    std::atomic<int32_t> count_;
    // Non-empty only while the queue is full.
    PluginMessage heldBack_[HELD_BACK_SIZE];
    int heldBackCount_ = 0;
    // Index of the newest waiting progress message while no later message of the run
    // (another file's start, a file's end, a group, an error) has been posted; else -1.
    int32_t progressTarget_ = -1;
    GameCommandQueue commands_;
};

// The one message function of the system, handed to every worker and to the game
// core. Answers 0; a command request is answered at once on the caller's thread.
typedef int (*PostPluginMessageFunc)(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b);
extern "C" int PostPluginMessage(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b);
