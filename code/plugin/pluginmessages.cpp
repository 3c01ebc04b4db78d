/*
 * Carries messages posted by other threads to the browser thread and turns them there into calls
 * of page functions. PostPluginMessage hands a message to the instance, which stores it in a
 * mutex-guarded queue or, for a command request, fills the poster's buffer at once. The drain
 * takes messages from the front, looks the code up in one table, runs the row's handler and then
 * frees what the message carried. The same table decides what a full queue does with a message.
 * Handlers must finish with the carried pointers before they return.
 */
#include "plugin/pluginmessages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/boundedtext.h"
#include "plugin/browser.h"
#include "plugin/instance.h"
#include "plugin/linux/pluginthreadprocs_local.h"

namespace {

using MessageHandler = void (znTessaroNP::*)(const PluginMessage&);

// Ties a code to its ownership rule, its full-queue rule and its handler. Rows are filled by
// position, so the order of the fields matters; the order of the rows does not, because FindRow
// compares codes.
struct PluginMessageRow {
    int32_t code;
    const char* name;
    // Must match how the poster allocated the words: it alone picks between delete[], free and no
    // release at all.
    PluginPayload payload;  // freed by the dispatcher once the handler has run
    WhenQueueFull whenFull;
    MessageHandler handler;  // null: never queued
    const char* pageEvents;  // what the page sees, with the argument types
};

// Every code the dispatcher knows; any other code is taken off the queue and ignored.
constexpr PluginMessageRow PluginMessageTable[] = {
    {PLUGIN_MSG_GAME_EXIT, "PLUGIN_MSG_GAME_EXIT", PluginPayload::None, WhenQueueFull::Keep,
     &znTessaroNP::OnGameExitMsg, "OnGameExit(Int32 0); IM pumping on again"},
    {PLUGIN_MSG_XFER_STARTED, "PLUGIN_MSG_XFER_STARTED", PluginPayload::ArrayTextA, WhenQueueFull::Drop,
     &znTessaroNP::OnFileXferStartedMsg, "OnFileXferStarted(String a, Double b)"},
    {PLUGIN_MSG_XFER_UPDATE, "PLUGIN_MSG_XFER_UPDATE", PluginPayload::None, WhenQueueFull::MergeProgress,
     &znTessaroNP::OnFileXferUpdateMsg, "OnFileXferUpdate(Double b)"},
    {PLUGIN_MSG_XFER_DONE, "PLUGIN_MSG_XFER_DONE", PluginPayload::None, WhenQueueFull::Drop,
     &znTessaroNP::OnFileXferDoneMsg, "OnFileXferDone(Int32 b)"},
    {PLUGIN_MSG_BUGREPORT_DONE, "PLUGIN_MSG_BUGREPORT_DONE", PluginPayload::None, WhenQueueFull::Keep,
     &znTessaroNP::JoinBugReportThread, "none; joins the bug-report thread"},
    {PLUGIN_MSG_CVAR_CHANGED, "PLUGIN_MSG_CVAR_CHANGED", PluginPayload::CvarRecordB, WhenQueueFull::Drop,
     &znTessaroNP::OnCvarChangedMsg, "OnCvarChanged(String name, String value, Int32 number) from record b"},
    {PLUGIN_MSG_BIND_CHANGED, "PLUGIN_MSG_BIND_CHANGED", PluginPayload::MallocTextsAB, WhenQueueFull::Drop,
     &znTessaroNP::OnBindChangedMsg, "OnBindChanged(String a, String b)"},
    {PLUGIN_MSG_INPUT_EVENT, "PLUGIN_MSG_INPUT_EVENT", PluginPayload::None, WhenQueueFull::Keep,
     &znTessaroNP::OnInputEventMsg, "OnInputEvent(String key name of b); joins the input-capture thread"},
    {PLUGIN_MSG_VID_RESTART, "PLUGIN_MSG_VID_RESTART", PluginPayload::None, WhenQueueFull::Drop,
     &znTessaroNP::OnVidRestartMsg, "OnVidRestart() when b is 0"},
    {PLUGIN_MSG_IM_EVENTS, "PLUGIN_MSG_IM_EVENTS", PluginPayload::None, WhenQueueFull::KeepOne,
     &znTessaroNP::DeliverIMEvents, "one IM_On... event per waiting IM event"},
    {PLUGIN_MSG_TOURNEY_EVENT_TEXT, "PLUGIN_MSG_TOURNEY_EVENT_TEXT", PluginPayload::ArrayTextB, WhenQueueFull::Drop,
     &znTessaroNP::OnTourneyEventTextMsg,
     "kind a 1/2/3: OnEventTourneyStart/OnEventMatchCheckin/OnEventBoutStart(Int32 0, String b)"},
    {PLUGIN_MSG_TOURNEY_EVENT, "PLUGIN_MSG_TOURNEY_EVENT", PluginPayload::None, WhenQueueFull::Drop,
     &znTessaroNP::OnTourneyEventMsg,
     "kind a 1/2/3: OnEventTourneyStart/OnEventMatchCheckin/OnEventBoutStart(Int32 2)"},
    {PLUGIN_MSG_HEARTBEAT, "PLUGIN_MSG_HEARTBEAT", PluginPayload::None, WhenQueueFull::Drop,
     &znTessaroNP::OnHeartbeatMsg, "OnHeartbeat()"},
    {PLUGIN_MSG_DOWNLOAD_GROUP, "PLUGIN_MSG_DOWNLOAD_GROUP", PluginPayload::None, WhenQueueFull::Drop,
     &znTessaroNP::OnDownloadGroupMsg, "OnDownloadGroup(Int32 pass, Int32 files, Double bytes) of the worker"},
    {PLUGIN_MSG_DOWNLOAD_ERROR, "PLUGIN_MSG_DOWNLOAD_ERROR", PluginPayload::None, WhenQueueFull::Keep,
     &znTessaroNP::OnDownloadErrorMsg, "OnDownloadError(Int32 a)"},
    {PLUGIN_MSG_LFG_TEXT, "PLUGIN_MSG_LFG_TEXT", PluginPayload::ArrayTextB, WhenQueueFull::Drop,
     &znTessaroNP::OnLFGTextMsg, "kind a 1: OnLFGNotify(Int32 0, String b); 2: OnLFGCancel(String b)"},
    {PLUGIN_MSG_LFG, "PLUGIN_MSG_LFG", PluginPayload::None, WhenQueueFull::Drop, &znTessaroNP::OnLFGMsg,
     "kind a 1: OnLFGNotify(Int32 2); 2: OnLFGCancel(Int32 2)"},
    {PLUGIN_MSG_COMM_NOTICE_TEXT, "PLUGIN_MSG_COMM_NOTICE_TEXT", PluginPayload::ArrayTextB, WhenQueueFull::Drop,
     &znTessaroNP::OnCommNoticeTextMsg, "kind a 1: OnCommNotice(Int32 0, String b)"},
    {PLUGIN_MSG_COMM_NOTICE, "PLUGIN_MSG_COMM_NOTICE", PluginPayload::None, WhenQueueFull::Drop,
     &znTessaroNP::OnCommNoticeMsg, "kind a 1: OnCommNotice(Int32 2, String \" \")"},
    {PLUGIN_MSG_GET_COMMAND, "PLUGIN_MSG_GET_COMMAND", PluginPayload::None, WhenQueueFull::Drop, nullptr,
     "never queued: answered inside the post"},
    {PLUGIN_MSG_CALL, "PLUGIN_MSG_CALL", PluginPayload::None, WhenQueueFull::Drop, &znTessaroNP::OnCallMsg,
     "none; calls function a with b on the browser thread"},
};

// Returns a pointer into the constant table, or null for an unknown code. Callers must handle
// null; here it comes to mean no payload, Drop and no handler.
const PluginMessageRow* FindRow(int32_t code) {
    for (const PluginMessageRow& row : PluginMessageTable)
        if (row.code == code) return &row;
    return nullptr;
}

// Counts the codes that can end up in the held-back array, so the check below runs at compile
// time. Five rows qualify now, and 5 * 4 = 20 just fills HELD_BACK_SIZE; a sixth would need 24 and
// stop the build.
constexpr int KeptCodes() {
    int n = 0;
    for (const PluginMessageRow& row : PluginMessageTable)
        if (row.whenFull == WhenQueueFull::Keep || row.whenFull == WhenQueueFull::KeepOne) ++n;
    return n;
}
static_assert(KeptCodes() * PluginMessageQueue::HELD_BACK_PER_CODE <= PluginMessageQueue::HELD_BACK_SIZE,
              "every kept code must find its places beside a full queue");

// Covers MergeProgress as well as the kept codes. Merging overwrites b, HoldBack overwrites a
// whole message, and KeepOne reports success without storing anything; none of these frees what it
// displaces, so such codes may not own memory.
constexpr bool KeptMessagesCarryNothing() {
    for (const PluginMessageRow& row : PluginMessageTable)
        if (row.whenFull != WhenQueueFull::Drop && row.payload != PluginPayload::None) return false;
    return true;
}
static_assert(KeptMessagesCarryNothing(), "a merged or replaced message would leak what it carries");

// Messages of a download run after which a progress message belongs to another file.
bool EndsFileProgress(int32_t code) {
    // A code added here makes Post forget its merge target. Without that, a full queue could write
    // the byte count of a new file into the waiting progress message of the previous one.
    return code == PLUGIN_MSG_XFER_STARTED || code == PLUGIN_MSG_XFER_DONE || code == PLUGIN_MSG_DOWNLOAD_GROUP ||
           code == PLUGIN_MSG_DOWNLOAD_ERROR;
}

// Page events by IMEventType; the kinds with a text pass it as their one argument.
struct IMEventRow {
    const char* event;
    bool hasText;
};
// Indexed directly by the event's type, so the order of the rows is binding: type 2 is
// IM_OnMessage, type 17 IM_OnRosterFilled. A row inserted in the middle would shift the names of
// all types after it.
const IMEventRow IMEventTable[] = {
    {"IM_OnConnected", false},       {"IM_OnDisconnected", false},    {"IM_OnMessage", true},
    {"IM_OnPresence", true},         {"IM_OnSubscribeRequest", true}, {"IM_OnItemAdded", true},
    {"IM_OnItemRemoved", true},      {"IM_OnItemUpdated", true},      {"IM_OnItemSubscribed", true},
    {"IM_OnItemUnsubscribed", true}, {"IM_OnSelfPresence", true},     {"IM_OnPrivacyList", true},
    {"IM_OnPrivacyNames", true},     {"IM_OnPrivacyChanged", true},   {"IM_OnPrivacyResult", true},
    {"IM_OnKicked", false},          {"IM_OnConnectFail", false},     {"IM_OnRosterFilled", false},
};

// Tourney notices by kind; kind 0 and others raise nothing.
const char* const TourneyEvents[] = {nullptr, "OnEventTourneyStart", "OnEventMatchCheckin", "OnEventBoutStart"};

// Checks the range before indexing, so a kind from a message cannot read past the four entries.
// Kind 2 gives OnEventMatchCheckin; 0, 4 or -1 give null, which the handlers take as nothing to
// raise.
const char* TourneyEventOfKind(int32_t kind) { return kind >= 1 && kind <= 3 ? TourneyEvents[kind] : nullptr; }

// Keeps the low half of a message word and reads it as signed: 0xFFFFFFFF becomes -1, and
// 0x100000003 becomes 3. Whatever the poster left in the upper half has no effect.
int32_t Low32(uint64_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word)); }

// A null word becomes the empty text, since TextValue runs strlen on the result. The pointer still
// belongs to the message and is good only until the dispatcher frees the payload.
const char* TextOf(uint64_t word) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(word));
    return text != nullptr ? text : "";
}

// The text must not be null and must end in a zero byte; the length passed on leaves that byte
// out.
NPVariant TextValue(const char* text) { return browser::StringValue(text, static_cast<uint32_t>(std::strlen(text))); }

// Blocks until the thread has returned. Zero stands for no thread, and resetting to it makes a
// repeated message harmless, because joining the same thread twice is undefined.
void JoinThread(pthread_t& thread) {
    if (thread == 0) return;
    pthread_join(thread, nullptr);
    thread = 0;
}

// Copies at most size bytes of text into buf and zero-fills the rest.
void CopyPadded(char* buf, uint64_t size, const char* text) {
    // strnlen stops at size, so a longer text is cut and then has no terminator: "quit" into 4
    // bytes leaves no zero. The caller has to set the last byte itself.
    const size_t len = strnlen(text, size);
    std::memcpy(buf, text, len);
    std::memset(buf + len, 0, size - len);
}

}  // namespace

// ---- Payloads ------------------------------------------------------------------

CvarChange ReadCvarRecord(const void* record) {
    // The record must not be null. The fields are copied out byte by byte at the game core's
    // offsets, so no matching struct or alignment is needed. The returned name and value still
    // point at texts the record owns: use them before the record is freed.
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    CvarChange change;
    std::memcpy(&change.number, bytes + CVAR_RECORD_NUMBER_OFFSET, sizeof change.number);
    std::memcpy(&change.name, bytes + CVAR_RECORD_NAME_OFFSET, sizeof change.name);
    std::memcpy(&change.value, bytes + CVAR_RECORD_VALUE_OFFSET, sizeof change.value);
    return change;
}

PluginPayload PayloadOfMessage(int32_t code) {
    const PluginMessageRow* row = FindRow(code);
    return row != nullptr ? row->payload : PluginPayload::None;
}

WhenQueueFull WhenQueueFullOf(int32_t code) {
    const PluginMessageRow* row = FindRow(code);
    return row != nullptr ? row->whenFull : WhenQueueFull::Drop;
}

// The code alone decides which words are pointers and which allocator they came from; an unknown
// code frees nothing. Call it once per message, either after the handler or when Post returned
// false, since the words are not cleared.
void FreePluginMessagePayload(const PluginMessage& msg) {
    void* a = reinterpret_cast<void*>(static_cast<uintptr_t>(msg.a));
    void* b = reinterpret_cast<void*>(static_cast<uintptr_t>(msg.b));
    switch (PayloadOfMessage(msg.code)) {
        case PluginPayload::None:
            break;
        case PluginPayload::ArrayTextA:
            delete[] static_cast<char*>(a);
            break;
        case PluginPayload::ArrayTextB:
            delete[] static_cast<char*>(b);
            break;
        case PluginPayload::MallocTextsAB:
            std::free(a);
            std::free(b);
            break;
        case PluginPayload::CvarRecordB:
            if (b != nullptr) {
                // The two text pointers are read out first, because they live inside the record
                // and are lost once it is freed. Either may be null, which free accepts.
                const CvarChange change = ReadCvarRecord(b);
                std::free(const_cast<char*>(change.name));
                std::free(const_cast<char*>(change.value));
                std::free(b);
            }
            break;
    }
}

// ---- The command slots and the queue ----------------------------------------------

GameCommandQueue::GameCommandQueue() { std::memset(slots_, 0, sizeof slots_); }

bool GameCommandQueue::Append(const char* text) {
    for (auto& slot : slots_) {
        // A slot counts as empty when its first byte is zero. As filled slots form a prefix, the
        // first empty one lies right behind the newest command, which keeps the commands in order.
        if (slot[0] != '\0') continue;
        CopyBoundedText(slot, text);
        return true;
    }
    return false;
}

// Size must be at least 1, or size - 1 would wrap around; AnswerCommandRequest checks that. A
// waiting command goes before a requested quit, so "quit" is handed out only after the slots have
// run empty.
void GameCommandQueue::TakeFront(char* buf, uint64_t size, bool quitRequested) {
    if (slots_[0][0] != '\0') {
        CopyPadded(buf, size, slots_[0]);
        // Shifts the other fifteen slots down by one, 15 * 1024 bytes, so the next oldest command
        // lands in slot 0. The front command is gone even if buf was too small to take all of it.
        std::memmove(slots_[0], slots_[1], sizeof slots_ - sizeof slots_[0]);
        // The shift leaves the last slot's old content in place; without clearing it, a full set
        // of slots would keep a second copy of its newest command.
        std::memset(slots_[GAME_COMMAND_SLOTS - 1], 0, GAME_COMMAND_SIZE);
    } else {
        CopyPadded(buf, size, quitRequested ? "quit" : "");
    }
    // CopyPadded leaves no terminator when the text fills the buffer. With size 4, "quit" arrives
    // as "qui".
    buf[size - 1] = '\0';
}

int GameCommandQueue::Count() const {
    int n = 0;
    while (n < GAME_COMMAND_SLOTS && slots_[n][0] != '\0') ++n;
    return n;
}

PluginMessageQueue::PluginMessageQueue() : count_(0) { std::memset(messages_, 0, sizeof messages_); }

// Needs no separate loop for held-back messages: each TakeFront moves one of them into the freed
// place, so the queue runs empty only after they have been handed out too.
PluginMessageQueue::~PluginMessageQueue() {
    // Teardown drops queued messages unread, but not what they carry.
    PluginMessage msg;
    while (TakeFront(msg)) FreePluginMessagePayload(msg);
}

bool PluginMessageQueue::Post(const PluginMessage& msg) {
    znScopedLock lock(mutex_);
    // Done before the room check, because a start or end that is itself dropped still separates
    // two files. Progress posted after it then finds no target in a full queue and is dropped, not
    // added to the wrong file.
    if (EndsFileProgress(msg.code)) progressTarget_ = -1;  // stored or dropped alike
    // Relaxed is enough here, as the count changes only under this mutex. The release store
    // further down pairs with the acquire load in Count, which runs without the lock.
    const int32_t n = count_.load(std::memory_order_relaxed);
    // Room in the queue means nothing is held back, since TakeFront refills the freed place at
    // once. Storing at the tail therefore cannot overtake an older held-back message.
    if (n < PLUGIN_MESSAGE_QUEUE_SIZE) {
        messages_[n] = msg;
        if (msg.code == PLUGIN_MSG_XFER_UPDATE) progressTarget_ = n;
        count_.store(n + 1, std::memory_order_release);
        return true;
    }
    switch (WhenQueueFullOf(msg.code)) {
        case WhenQueueFull::Drop:
            return false;
        case WhenQueueFull::MergeProgress:
            // The bytes received so far: the newer count says everything the older one did.
            if (progressTarget_ < 0) return false;
            // Only the count changes; the message keeps its place in the queue. If it waited with
            // 1000 bytes and 5000 comes in, the page gets a single update with 5000.
            messages_[progressTarget_].b = msg.b;
            return true;
        case WhenQueueFull::KeepOne:
            // True although nothing is stored: one IM notice delivers all events waiting at that
            // time, so a second would add nothing. This test runs only when the queue is full;
            // before that, several notices may be queued.
            if (Waits(msg.code)) return true;
            return HoldBack(msg);
        case WhenQueueFull::Keep:
            return HoldBack(msg);
    }
    return false;
}

// Called only with a full queue. Messages of different codes share one array in post order, and
// the limit is counted per code, so a flood of one code cannot take the places of another.
bool PluginMessageQueue::HoldBack(const PluginMessage& msg) {
    int sameCode = 0;
    int newest = -1;
    for (int i = 0; i < heldBackCount_; ++i) {
        if (heldBack_[i].code != msg.code) continue;
        ++sameCode;
        newest = i;
    }
    // Once four of a code wait, newest is a valid index. A fifth download error overwrites the
    // fourth and takes over its position, while the first three stay as they were.
    if (sameCode >= HELD_BACK_PER_CODE) {
        heldBack_[newest] = msg;  // the later arguments win
        return true;
    }
    if (heldBackCount_ >= HELD_BACK_SIZE) return false;  // never: each kept code has its places
    heldBack_[heldBackCount_++] = msg;
    return true;
}

// Looks at both the queue and the held-back messages. A message already handed to its handler no
// longer counts, so a notice posted during delivery is not mistaken for a duplicate.
bool PluginMessageQueue::Waits(int32_t code) const {
    const int32_t n = count_.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < n; ++i)
        if (messages_[i].code == code) return true;
    for (int i = 0; i < heldBackCount_; ++i)
        if (heldBack_[i].code == code) return true;
    return false;
}

// Fills msg with a copy and releases the mutex on return, so handlers run without it and may post
// or drain again. On false, msg is left unchanged.
bool PluginMessageQueue::TakeFront(PluginMessage& msg) {
    znScopedLock lock(mutex_);
    int32_t n = count_.load(std::memory_order_relaxed);
    if (n <= 0) return false;
    msg = messages_[0];
    // Moves the remaining n - 1 messages forward so the oldest is always at index 0. With one
    // message this moves zero bytes.
    std::memmove(&messages_[0], &messages_[1], sizeof(PluginMessage) * static_cast<size_t>(n - 1));
    --n;
    // A progress message being handed out can no longer take a merge: -1 then.
    if (progressTarget_ >= 0) --progressTarget_;
    // The queue was full when these came; what is posted from now on comes after them.
    if (heldBackCount_ > 0) {
        // One place was freed, so one held-back message fits. With 1024 queued and 3 held back,
        // the count goes to 1023 and back to 1024, and 2 stay held back. The progress target needs
        // no change, as progress is never held back.
        messages_[n++] = heldBack_[0];
        std::memmove(&heldBack_[0], &heldBack_[1], sizeof(PluginMessage) * static_cast<size_t>(--heldBackCount_));
    }
    count_.store(n, std::memory_order_release);
    return true;
}

bool PluginMessageQueue::AppendCommand(const char* text) {
    znScopedLock lock(mutex_);
    return commands_.Append(text);
}

void PluginMessageQueue::AnswerCommandRequest(char* buf, uint64_t size, const std::function<bool()>& quitRequested) {
    // Returns before the mutex is taken and before the quit state is asked. Otherwise that state
    // is asked on each request, even when a command is waiting and the answer goes unused.
    if (buf == nullptr || size == 0) return;  // no room even for the terminator
    znScopedLock lock(mutex_);
    commands_.TakeFront(buf, size, quitRequested());
}

int PluginMessageQueue::CommandCount() const {
    znScopedLock lock(mutex_);
    return commands_.Count();
}

// The result is 0 whether the message was stored, merged or dropped, so a poster cannot tell from
// it what became of the message.
extern "C" int PostPluginMessage(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b) {
    if (owner != nullptr) owner->PostMessage(code, a, b);
    return 0;
}

// ---- The instance's side: posting, draining, raising page events ------------------

void znTessaroNP::PostMessage(int32_t code, uint64_t a, uint64_t b) {
    if (code == PLUGIN_MSG_GET_COMMAND) {
        // For this code a is the caller's buffer and b its size in bytes. The buffer is filled
        // before PostMessage returns, so the caller can read it right away. A missing game
        // interface counts as no quit requested.
        messages.AnswerCommandRequest(reinterpret_cast<char*>(static_cast<uintptr_t>(a)), b,
                                      [this] { return gameInterface != nullptr && gameInterface->IsQuitRequested(); });
        return;
    }
    const PluginMessage msg{code, a, b};
    // A full queue drops the message; what it carries must not leak.
    if (!messages.Post(msg)) FreePluginMessagePayload(msg);
}

// Can be entered again from inside a handler, when the page's function makes a script call. Each
// level works on its own copy of a message, and the queue is shared, so a nested drain carries on
// with the next message and the outer one finds what is left.
void znTessaroNP::DispatchMessages() {
    PluginMessage msg;
    while (messages.Count() > 0) {
        // The count was read without the lock, so the take can still come back empty; the loop
        // then simply tests again.
        if (!messages.TakeFront(msg)) continue;
        const PluginMessageRow* row = FindRow(msg.code);
        if (row != nullptr && row->handler != nullptr) (this->*(row->handler))(msg);
        // Must follow the handler, which reads texts through the message's own pointers. It also
        // runs when the code has no row or no handler.
        FreePluginMessagePayload(msg);
    }
}

// Calls the page's global function of that name as a method of the window object. The call is
// synchronous: the page's handler has finished when this returns. Nothing is reported back to the
// callers; a failed call is only logged to stderr, and an event raised without a page or document
// is lost, not retried.
void znTessaroNP::FireEvent(const char* name, const NPVariant* args, uint32_t count) {
    if (npp == nullptr) return;  // the page is gone (NPP_Destroy)
    browser::ObjectRef window;
    if (!browser::GetWindowObject(npp, window)) return;
    browser::VariantValue document;
    if (!browser::GetProperty(npp, window.Get(), "document", document)) return;  // page not ready
    browser::VariantValue result;
    if (!browser::Invoke(npp, window.Get(), name, args, count, result))
        std::fprintf(stderr, "Event Failure : %s\n", name);
}

void znTessaroNP::OnGameExitMsg(const PluginMessage&) {
    // Marked as not running before the event is raised, so a page handler that asks or launches
    // again already meets the new state.
    if (gameInterface != nullptr) gameInterface->SetNotRunning();
    // Before the page hears of it: a handler that launches again switches pumping off for good.
    if (pluginThread != nullptr) pluginThread->SetIMPumpEnabled(true);
    const NPVariant arg = browser::Int32Value(0);
    FireEvent("OnGameExit", &arg, 1);
}

void znTessaroNP::OnFileXferStartedMsg(const PluginMessage& msg) {
    // The byte count goes out as a double because an NPVariant integer has 32 bits: 5000000000
    // would not fit there, while a double holds whole numbers exactly up to 2^53.
    const NPVariant args[2] = {TextValue(TextOf(msg.a)), browser::DoubleValue(static_cast<double>(msg.b))};
    FireEvent("OnFileXferStarted", args, 2);
}

void znTessaroNP::OnFileXferUpdateMsg(const PluginMessage& msg) {
    const NPVariant arg = browser::DoubleValue(static_cast<double>(msg.b));
    FireEvent("OnFileXferUpdate", &arg, 1);
}

void znTessaroNP::OnFileXferDoneMsg(const PluginMessage& msg) {
    const NPVariant arg = browser::Int32Value(Low32(msg.b));
    FireEvent("OnFileXferDone", &arg, 1);
}

void znTessaroNP::JoinBugReportThread(const PluginMessage&) { JoinThread(bugReportThread); }

void znTessaroNP::OnCvarChangedMsg(const PluginMessage& msg) {
    // ReadCvarRecord does not test for null, so a message without a record ends here and raises
    // nothing. The record and its texts are freed by the dispatcher, not by this handler.
    if (msg.b == 0) return;
    const CvarChange change = ReadCvarRecord(reinterpret_cast<const void*>(static_cast<uintptr_t>(msg.b)));
    const NPVariant args[3] = {TextValue(change.name ? change.name : ""), TextValue(change.value ? change.value : ""),
                               browser::Int32Value(change.number)};
    FireEvent("OnCvarChanged", args, 3);
}

void znTessaroNP::OnBindChangedMsg(const PluginMessage& msg) {
    const NPVariant args[2] = {TextValue(TextOf(msg.a)), TextValue(TextOf(msg.b))};
    FireEvent("OnBindChanged", args, 2);
}

void znTessaroNP::OnInputEventMsg(const PluginMessage& msg) {
    // Joined before the page hears of it (the capture ends right after its post): a
    // handler that starts the next capture must not find the browser thread joining that one.
    JoinThread(inputThread);
    const NPVariant arg = TextValue(KeyCodeName(Low32(msg.b)));
    FireEvent("OnInputEvent", &arg, 1);
}

void znTessaroNP::OnVidRestartMsg(const PluginMessage& msg) {
    // Only a zero low half raises the event; any other value is consumed silently.
    if (Low32(msg.b) == 0) FireEvent("OnVidRestart", nullptr, 0);
}

void znTessaroNP::DeliverIMEvents(const PluginMessage&) {
    // A page handler's script call drains again inside this drain; what that drain would
    // raise waits for this one's next round, so the page sees every event in storage order.
    if (!imEvents.BeginRaising()) return;
    do {
        std::vector<IMEvent> taken;
        {
            // Never held while a page event runs: the page's IM calls take the worker's mutex.
            znScopedLock lock(imEvents.Mutex());
            // The events are copied out and the store is cleared under one lock, so an event added
            // meanwhile is neither lost nor raised twice; it waits for a later round.
            const int32_t n = imEvents.Count();
            for (int32_t i = 0; i < n; ++i) taken.push_back(imEvents.EventAt(i));
            imEvents.Clear();
        }
        constexpr int32_t kinds = sizeof IMEventTable / sizeof IMEventTable[0];
        for (const IMEvent& event : taken) {
            // Guards the table lookup: with 18 rows, types 0 to 17 pass. Other events are skipped,
            // and as the store is already cleared they do not come back.
            if (event.type < 0 || event.type >= kinds) continue;
            const IMEventRow& row = IMEventTable[event.type];
            const NPVariant arg = browser::StringValue(event.text);
            // Kinds without a text are called with no arguments at all, not with an empty string.
            FireEvent(row.event, row.hasText ? &arg : nullptr, row.hasText ? 1 : 0);
        }
    } while (imEvents.EndRaising());
}

void znTessaroNP::OnTourneyEventTextMsg(const PluginMessage& msg) {
    const char* event = TourneyEventOfKind(Low32(msg.a));
    if (event == nullptr) return;
    const NPVariant args[2] = {browser::Int32Value(0), TextValue(TextOf(msg.b))};
    FireEvent(event, args, 2);
}

void znTessaroNP::OnTourneyEventMsg(const PluginMessage& msg) {
    const char* event = TourneyEventOfKind(Low32(msg.a));
    if (event == nullptr) return;
    const NPVariant arg = browser::Int32Value(2);
    FireEvent(event, &arg, 1);
}

void znTessaroNP::OnHeartbeatMsg(const PluginMessage&) { FireEvent("OnHeartbeat", nullptr, 0); }

void znTessaroNP::OnDownloadGroupMsg(const PluginMessage&) {
    // The figures come from the worker, not from the message, so the page sees them as they stand
    // at delivery. Without a worker there is nothing to read and no event is raised.
    if (pluginThread == nullptr) return;
    // Deliberately held during the page's handler: the worker's next pass waits for it.
    znScopedLock lock(pluginThread->Mutex());
    int pass = 0, files = 0;
    double bytes = 0;
    pluginThread->GetDownloadGroup(pass, files, bytes);
    const NPVariant args[3] = {browser::Int32Value(pass), browser::Int32Value(files), browser::DoubleValue(bytes)};
    FireEvent("OnDownloadGroup", args, 3);
}

void znTessaroNP::OnDownloadErrorMsg(const PluginMessage& msg) {
    // The error number travels in a, unlike the file-transfer results, which use b.
    const NPVariant arg = browser::Int32Value(Low32(msg.a));
    FireEvent("OnDownloadError", &arg, 1);
}

// Notify gets a leading 0 before the text, while cancel gets the text alone. Any other kind raises
// nothing, and its text is still freed by the dispatcher.
void znTessaroNP::OnLFGTextMsg(const PluginMessage& msg) {
    const int32_t kind = Low32(msg.a);
    const NPVariant text = TextValue(TextOf(msg.b));
    if (kind == 1) {
        const NPVariant args[2] = {browser::Int32Value(0), text};
        FireEvent("OnLFGNotify", args, 2);
    } else if (kind == 2) {
        FireEvent("OnLFGCancel", &text, 1);
    }
}

// The counterpart without a text: both events get the single number 2, so the page can tell them
// from the text form by the arguments.
void znTessaroNP::OnLFGMsg(const PluginMessage& msg) {
    const int32_t kind = Low32(msg.a);
    const NPVariant arg = browser::Int32Value(2);
    if (kind == 1)
        FireEvent("OnLFGNotify", &arg, 1);
    else if (kind == 2)
        FireEvent("OnLFGCancel", &arg, 1);
}

void znTessaroNP::OnCommNoticeTextMsg(const PluginMessage& msg) {
    if (Low32(msg.a) != 1) return;
    const NPVariant args[2] = {browser::Int32Value(0), TextValue(TextOf(msg.b))};
    FireEvent("OnCommNotice", args, 2);
}

void znTessaroNP::OnCommNoticeMsg(const PluginMessage& msg) {
    if (Low32(msg.a) != 1) return;
    // The blank keeps the two-argument shape of the text form, so the page's function gets a
    // string in either case.
    const NPVariant args[2] = {browser::Int32Value(2), TextValue(" ")};
    FireEvent("OnCommNotice", args, 2);
}

void znTessaroNP::OnCallMsg(const PluginMessage& msg) {
    // Here a is a function address and b its argument, passed on with all 64 bits. The dispatcher
    // frees neither, so whatever b refers to stays the business of the poster and the function.
    // The call runs inside the drain, and later messages wait until it returns.
    auto function = reinterpret_cast<void (*)(uint64_t)>(static_cast<uintptr_t>(msg.a));
    if (function != nullptr) function(msg.b);
}
