// The game launcher: extracts the game core and the anti-cheat modules from the game package,
// loads the core and runs its "coreMain" on a detached game thread. "LaunchGameWithCmdBuffer"
// creates one znPluginGameInterface per launch; the instance keeps it until the next launch or
// its teardown. Everything here runs on the browser thread except the game thread itself.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "launcher/coreblock.h"

enum LaunchResult : int {
    LAUNCH_OK = 0,
    LAUNCH_NO_CORE = 1,         // the core does not load, or has no coreMain
    LAUNCH_EXTRACT_FAILED = 2,  // the core or an anti-cheat module cannot be extracted
    LAUNCH_THREAD_FAILED = 3,   // the game thread cannot be created
};

inline constexpr const char* GAME_PACKAGE_PATH = "/basekr/bin.kpk";  // below the base path
inline constexpr const char* GAME_CORE_DIRECTORY = "/basekr/";       // below the home path
inline constexpr const char* GAME_CORE_MEMBER = "skarvel.x64.so";
inline constexpr const char* ANTICHEAT_DIRECTORY = "/ac";  // below the home path
inline constexpr const char* ANTICHEAT_CLIENT_MEMBER = "accl.x86_64.so";
inline constexpr const char* ANTICHEAT_AGENT_MEMBER = "acag.x86_64.so";
inline constexpr size_t GAME_THREAD_STACK_SIZE = size_t{2} * 1024 * 1024;
// The most a member may hold to be extracted: a package from the network must not fill the
// player's disk with one member. Extraction itself needs little memory whatever the size.
inline constexpr uint64_t EXTRACT_MEMBER_MAX_BYTES = 256ull * 1024 * 1024;

class GameStartupParams {
public:
    virtual void SetWindow(uint64_t window) = 0;
    virtual void SetParentWindow(uint64_t window) = 0;
    virtual void SetReserved(uint64_t value) = 0;
    virtual void SetCommandBuffer(const char* text) = 0;
    virtual void SetDeveloperRoot(const char* root) = 0;
    virtual void SetSession(const char* session) = 0;
    virtual const char* GetCommandBuffer() = 0;
    virtual const char* GetDeveloperRoot() = 0;

protected:
    ~GameStartupParams() = default;
};

// What the script layer hands to a launch; lives on the script method's stack. The texts
// are the caller's; the launcher reads them only during Launch.
class znGameStartupParams : public GameStartupParams {
public:
    znGameStartupParams() = default;
    virtual ~znGameStartupParams() = default;

    void SetWindow(uint64_t value) override { window = value; }
    void SetParentWindow(uint64_t value) override { parentWindow = value; }
    void SetReserved(uint64_t value) override { reserved = value; }
    void SetCommandBuffer(const char* text) override { commandBuffer = text; }
    void SetDeveloperRoot(const char* root) override { developerRoot = root; }
    void SetSession(const char* text) override { session = text; }
    const char* GetCommandBuffer() override { return commandBuffer; }
    const char* GetDeveloperRoot() override { return developerRoot; }

    uint64_t window = 0;
    uint64_t parentWindow = 0;
    uint64_t reserved = 0;
    znMPClient* mpClient = nullptr;
    const char* commandBuffer = nullptr;
    const char* developerRoot = nullptr;
    const char* session = nullptr;
    znTessaroNP* owner = nullptr;
    GameCorePostMessage postMessage = nullptr;
    int32_t* gameInts = nullptr;
};

class znIPluginGameInterface {
public:
    virtual int Launch(znGameStartupParams* params) = 0;
    virtual bool RequestQuit() = 0;
    virtual bool IsRunning() = 0;

protected:
    ~znIPluginGameInterface() = default;
};

struct GameThreadEnd;

// Owns one launch: the loaded core, its argument vector, the block, the quit flag and the
// game thread. Destruction waits until a started coreMain has returned, so the core never
// runs without its library, block, argument vector or owner instance.
class znPluginGameInterface : public znIPluginGameInterface {
public:
    znPluginGameInterface(const char* baseUrl, const char* reservedText);
    virtual ~znPluginGameInterface();
    znPluginGameInterface(const znPluginGameInterface&) = delete;
    znPluginGameInterface& operator=(const znPluginGameInterface&) = delete;

    int Launch(znGameStartupParams* params) override;
    bool RequestQuit() override;
    bool IsRunning() override;
    void SetNotRunning();

    // Any thread: whether RequestQuit has raised the quit flag (the core's command request).
    bool IsQuitRequested() const;
    // Whether a core library is loaded (it stays until destruction or the next Launch).
    bool IsCoreLoaded() const { return library != nullptr; }

private:
    // Waits for a game thread of this interface to return from coreMain, then frees the
    // argument vector and unloads the core.
    void UnloadCore();

    int32_t quitRequested = 0;  // written once, atomically; the block's quitFlag points here
    pthread_t gameThread = 0;
    GameCoreBlock block{};
    void* library = nullptr;
    // Stored as constructed; no launch step reads them (clang flags such fields).
    [[maybe_unused]] const char* baseUrl;
    [[maybe_unused]] const char* reservedText;
    bool running = false;
    std::shared_ptr<GameThreadEnd> threadEnd;  // present from a started game thread on
};

// Extracts the top-level member of base + GAME_PACKAGE_PATH whose name matches without regard
// to ASCII case into destPath (ExtractMemberToFile, at most EXTRACT_MEMBER_MAX_BYTES), creating
// destDirectory first; a failed extraction leaves the old file (or none), never a half-written one.
bool ExtractPackageMember(const char* basePath, const char* destDirectory, const char* member, const char* destPath);
// The two anti-cheat modules into home + ANTICHEAT_DIRECTORY; the second only after the first.
bool ExtractAntiCheatModules(const char* basePath, const char* homePath);

// Splits "plugin " + commandLine into count arguments; one null slot follows them.
char** BuildArgv(const char* commandLine, int32_t* count);
void FreeArgv(int32_t count, char** argv);

// The game thread's body: coreMain of the block's library with the block, or -1 without one.
int GameThreadMain(GameCoreBlock* block);
