#include "launcher/gamelauncher.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "gamefiles/gamepaths.h"
#include "launcher/memberextraction.h"
#include "plugin/logging.h"
#include "skarvel_settings.h"

// The game thread's end, shared by the thread and its interface: the thread marks it once
// coreMain has returned, and the interface's destruction waits for that mark.
struct GameThreadEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    void MarkEnded() {
        std::lock_guard<std::mutex> hold(mutex);
        ended = true;
        changed.notify_all();
    }
    // Waits as long as the core runs: it holds pointers into the block and the instance. A
    // wait that lasts is logged once, so that a hung core can be told from a hung plug-in.
    void WaitEnded() {
        std::unique_lock<std::mutex> hold(mutex);
        const auto logAfter = std::chrono::seconds(SKARVEL_GAME_END_LOG_AFTER_SECONDS);
        if (changed.wait_for(hold, logAfter, [this] { return ended; })) return;
        LogPrintf("Waiting for the game core to end (%d s so far)\n", SKARVEL_GAME_END_LOG_AFTER_SECONDS);
        changed.wait(hold, [this] { return ended; });
    }
};

namespace {

struct GameThreadStart {
    GameCoreBlock* block;
    std::shared_ptr<GameThreadEnd> end;
};

void* GameThreadProc(void* argument) {
    std::unique_ptr<GameThreadStart> start(static_cast<GameThreadStart*>(argument));
    GameThreadMain(start->block);
    start->end->MarkEnded();
    return nullptr;
}

// The dynamic loader hands back a library that is still resident under the same name (the
// game of another page, or a core that cannot be unloaded) instead of the file just
// extracted; such a load goes through a fresh link to the new file, removed once it is open.
void* LoadCoreLibrary(const std::string& path) {
    void* resident = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!resident) return dlopen(path.c_str(), RTLD_LAZY);
    dlclose(resident);
    const std::string alias = UniqueSiblingPath(path.c_str(), "load");
    if (link(path.c_str(), alias.c_str()) != 0) return nullptr;
    void* library = dlopen(alias.c_str(), RTLD_LAZY);
    unlink(alias.c_str());
    return library;
}

}  // namespace

bool ExtractPackageMember(const char* basePath, const char* destDirectory, const char* member, const char* destPath) {
    if (!MakeDirectoryPath(destDirectory)) return false;
    return ExtractMemberToFile((std::string(basePath) + GAME_PACKAGE_PATH).c_str(), member, EXTRACT_MEMBER_MAX_BYTES,
                               destPath);
}

bool ExtractAntiCheatModules(const char* basePath, const char* homePath) {
    const std::string directory = std::string(homePath) + ANTICHEAT_DIRECTORY;
    for (const char* member : {ANTICHEAT_CLIENT_MEMBER, ANTICHEAT_AGENT_MEMBER}) {
        const std::string path = directory + "/" + member;
        if (!ExtractPackageMember(basePath, directory.c_str(), member, path.c_str())) return false;
    }
    return true;
}

int GameThreadMain(GameCoreBlock* block) {
    auto coreMain = reinterpret_cast<GameCoreMain>(dlsym(block->library, GAME_CORE_ENTRY));
    if (!coreMain) return -1;
    return coreMain(block);
}

znPluginGameInterface::znPluginGameInterface(const char* baseUrlText, const char* reserved)
    : baseUrl(baseUrlText), reservedText(reserved) {
    block.quitFlag = &quitRequested;
}

znPluginGameInterface::~znPluginGameInterface() { UnloadCore(); }

void znPluginGameInterface::UnloadCore() {
    if (threadEnd) {
        threadEnd->WaitEnded();
        threadEnd.reset();
    }
    FreeArgv(block.argc, block.argv);
    block.argv = nullptr;
    block.argc = 0;
    if (library) dlclose(library);
    library = nullptr;
    block.library = nullptr;
}

int znPluginGameInterface::Launch(znGameStartupParams* params) {
    const std::string base = GetBasePath(params->GetDeveloperRoot());
    const std::string home = GetHomePath(params->GetDeveloperRoot());
    UnloadCore();
    if (base.empty() || home.empty()) return LAUNCH_EXTRACT_FAILED;  // no home directory to extract into

    const std::string coreDirectory = home + GAME_CORE_DIRECTORY;
    const std::string corePath = coreDirectory + GAME_CORE_MEMBER;
    if (!ExtractPackageMember(base.c_str(), coreDirectory.c_str(), GAME_CORE_MEMBER, corePath.c_str()))
        return LAUNCH_EXTRACT_FAILED;
    library = LoadCoreLibrary(corePath);
    if (!library) return LAUNCH_NO_CORE;
    if (!dlsym(library, GAME_CORE_ENTRY)) {
        dlclose(library);
        library = nullptr;
        return LAUNCH_NO_CORE;
    }
    if (!ExtractAntiCheatModules(base.c_str(), home.c_str())) return LAUNCH_EXTRACT_FAILED;

    block.window = params->window;
    block.parentWindow = params->parentWindow;
    block.reserved = 0;
    block.library = library;
    block.mpClient = params->mpClient;
    block.owner = params->owner;
    block.postMessage = params->postMessage;
    block.gameInts = params->gameInts;
    block.session = params->session;
    block.quitFlag = &quitRequested;

    const char* commands = params->GetCommandBuffer();
    const std::string commandLine = "+set fs_basepath \"" + base + "\" +set fs_homepath \"" + home +
                                    "\" +set cl_anticheat 1 " + (commands ? commands : "");
    block.argv = BuildArgv(commandLine.c_str(), &block.argc);
    block.argcHigh = 0;
    if (!block.argv) return LAUNCH_THREAD_FAILED;

    running = true;
    auto end = std::make_shared<GameThreadEnd>();
    auto* start = new GameThreadStart{&block, end};
    pthread_attr_t attributes;
    pthread_t thread = 0;
    bool created = pthread_attr_init(&attributes) == 0;
    if (created) {
        created = pthread_attr_setstacksize(&attributes, GAME_THREAD_STACK_SIZE) == 0 &&
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, GameThreadProc, start) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!created) {
        delete start;
        running = false;
        return LAUNCH_THREAD_FAILED;
    }
    gameThread = thread;
    threadEnd = std::move(end);
    return LAUNCH_OK;
}

bool znPluginGameInterface::RequestQuit() {
    if (gameThread != 0) {
        __atomic_store_n(&quitRequested, 1, __ATOMIC_SEQ_CST);
        gameThread = 0;
    }
    return true;
}

bool znPluginGameInterface::IsRunning() { return running; }

void znPluginGameInterface::SetNotRunning() { running = false; }

bool znPluginGameInterface::IsQuitRequested() const { return __atomic_load_n(&quitRequested, __ATOMIC_SEQ_CST) != 0; }
