#include "plugin/scriptmethods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gamefiles/gamepaths.h"
#include "launcher/bugreport.h"
#include "launcher/gamelauncher.h"
#include "plugin/boundedtext.h"
#include "plugin/browser.h"
#include "plugin/errorcodes.h"
#include "plugin/instance.h"
#include "plugin/linux/pluginthreadprocs_local.h"

const ScriptMethodRow* ScriptMethodTable() {
    // In number order: LookupMethod gives a row's number, NPInvoke runs its handler.
    static const ScriptMethodRow table[SCRIPT_METHOD_COUNT] = {
        {"LaunchGameWithCmdBuffer", 0, &znTessaroNP::LaunchGameWithCmdBuffer},
        {"StartDownloads", 1, &znTessaroNP::StartDownloads},
        {"StopDownloads", 2, &znTessaroNP::StopDownloads},
        {"SetDeveloperRoot", 3, &znTessaroNP::SetDeveloperRoot},
        {"GetHardwareCvars", 4, &znTessaroNP::GetHardwareCvars},
        {"SetHardwareCvars", 5, &znTessaroNP::SetHardwareCvars},
        {"GetErrorCodeString", 6, &znTessaroNP::GetErrorCodeString},
        {"CaptureNextInputEvent", 7, &znTessaroNP::CaptureNextInputEvent},
        {"GetCrashReport", 8, &znTessaroNP::GetCrashReport},
        {"GetCrashDump", 9, nullptr},  // known to hasMethod, but every call fails
        {"SetSession", 10, &znTessaroNP::SetSession},
        {"IsCrashDumpPresent", 11, &znTessaroNP::IsCrashDumpPresent},
        {"SubmitBugReport", 12, &znTessaroNP::SubmitBugReport},
        {"CancelBugReport", 13, &znTessaroNP::CancelBugReport},
        {"IsPakFilePresent", 14, &znTessaroNP::IsPakFilePresent},
        {"IM_GetPrivacyListNames", 15, &znTessaroNP::IMGetPrivacyListNames},
        {"IM_GetPrivacyList", 16, &znTessaroNP::IMGetPrivacyList},
        {"IM_RemovePrivacyList", 17, &znTessaroNP::IMRemovePrivacyList},
        {"IM_SetPrivacyList", 18, &znTessaroNP::IMSetPrivacyList},
        {"IM_ActivatePrivacyList", 19, &znTessaroNP::IMActivatePrivacyList},
        {"IM_GetRoster", 20, &znTessaroNP::IMGetRoster},
        {"IM_SendMessage", 21, &znTessaroNP::IMSendMessage},
        {"IM_Subscribe", 22, &znTessaroNP::IMSubscribe},
        {"IM_Unsubscribe", 23, &znTessaroNP::IMUnsubscribe},
        {"IM_AnswerSubscribeRequest", 24, &znTessaroNP::IMAnswerSubscribeRequest},
        {"IsPluginInstanceActive", 25, &znTessaroNP::IsPluginInstanceActive},
        {"IsGameRunning", 26, &znTessaroNP::IsGameRunning},
        {"SendGameCommand", 27, &znTessaroNP::SendGameCommand},
        {"WriteTextFile", 28, &znTessaroNP::WriteTextFile},
        {"NoOp", 29, nullptr},  // the drain before every call is its whole work
    };
    return table;
}

void znTessaroNP::RunScriptMethod(int number, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (number < 0 || number >= SCRIPT_METHOD_COUNT) return;
    const ScriptMethodHandler handler = ScriptMethodTable()[number].handler;
    if (handler != nullptr) (this->*handler)(args, argCount, result);
}

namespace {

const char* const HARDWARE_CVARS_FILE = "/basekr/trconfig.cfg";
const char* const TEXT_FILE_DIRECTORY = "/basekr";
const char* const CRASH_REPORT_FILE = "/tessaro_crash.txt";
const char* const CRASH_DUMP_FILE = "/tessaro_crash.dmp";
const char* const MANIFEST_PATH = "/game/manifest.json";
const char* const MANIFEST_NAME = "manifest.json";
constexpr size_t ON_DEMAND_THREAD_STACK = 0x40000;

// "IsPakFilePresent": a path below the base that starts with "/" and has no ".." component
// (and no NUL byte, which would cut it into another, shorter path).
bool IsPakFileName(const std::string& name) {
    return !name.empty() && name[0] == '/' && name.find('\0') == std::string::npos && !HasDotDotComponent(name.c_str());
}

// Paths of this module never pass the limit the rest of the system keeps.
bool FitsPath(const std::string& path) { return !path.empty() && path.size() <= GAME_PATH_MAX; }

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A regular file, opened without waiting: a FIFO at one of the page's file paths would
// otherwise hold the browser thread until another process opened its other end. Opened for
// writing, the file is emptied (as fopen's "w" does) once it is known to be a regular one.
File OpenRegularFile(const std::string& path, bool forWriting) {
    if (!FitsPath(path)) return File();
    const int flags = (forWriting ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) return File();
    struct stat st;
    FILE* file = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!forWriting || ftruncate(fd, 0) == 0))
        file = fdopen(fd, forWriting ? "w" : "r");
    if (file == nullptr) close(fd);
    return File(file);
}

// The whole regular file as a String result; the empty String when it cannot be read.
void AnswerFileText(const std::string& path, NPVariant* result) {
    std::string text;
    File file = OpenRegularFile(path, false);
    struct stat st;
    if (file && fstat(fileno(file.get()), &st) == 0 && st.st_size < UINT32_MAX) {
        text.resize(static_cast<size_t>(st.st_size));
        text.resize(std::fread(&text[0], 1, text.size(), file.get()));
    }
    browser::SetStringResult(result, text);
}

// Creates the directory with its parents, then writes the bytes as given; a file that
// cannot be opened is not written, and nobody is told.
void WritePageFile(const std::string& directory, const std::string& path, const std::string& bytes) {
    if (!FitsPath(path) || !MakeDirectoryPath(directory.c_str())) return;
    File file = OpenRegularFile(path, true);
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::fflush(file.get());
}

int32_t PageCodeOfLaunch(int launchResult) {
    switch (launchResult) {
        case LAUNCH_OK:
            return PLUGIN_ERR_NONE;
        case LAUNCH_NO_CORE:
            return PLUGIN_ERR_CORE_ENTRYPOINT;
        case LAUNCH_EXTRACT_FAILED:
            return PLUGIN_ERR_CORE_EXTRACTION;
        case LAUNCH_THREAD_FAILED:
            return PLUGIN_ERR_GAME_THREAD;
        default:
            return PLUGIN_ERR_FAILURE;
    }
}

// Reads N String arguments and answers the Bool of request(texts); false without them.
template <size_t N, class Request>
void AnswerIMRequest(const NPVariant* args, uint32_t argCount, NPVariant* result, Request request) {
    std::array<std::string, N> texts;
    for (size_t i = 0; i < N; ++i)
        if (!browser::ReadStringArg(args, argCount, static_cast<uint32_t>(i), texts[i]))
            return browser::SetBoolResult(result, false);
    browser::SetBoolResult(result, request(texts));
}

}  // namespace

std::string znTessaroNP::HomePath() const { return GetHomePath(developerRoot); }

bool znTessaroNP::StartOnDemandThread(pthread_t& handle, void* (*body)(void*), void* arg) {
    // An earlier thread whose completion message has not been handled yet keeps its
    // handle: that message joins it. Reclaiming it here would let the pending message
    // join the new thread and block the browser until it ends; a second thread would
    // leave the first unjoined under teardown.
    if (handle != 0) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ON_DEMAND_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    if (started) handle = thread;
    return started;
}

// Every handler but GetErrorCodeString and IsGameRunning first answers for an
// inactive instance. A missing argument, or one of another type, gives the method's
// failure answer and changes nothing.

void znTessaroNP::LaunchGameWithCmdBuffer(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string commands;
    if (!browser::ReadStringArg(args, argCount, 0, commands))
        return browser::SetInt32Result(result, PLUGIN_ERR_FAILURE);
    if (GameIsRunning()) return browser::SetInt32Result(result, PLUGIN_ERR_ALREADY_RUNNING);
    if (gameInterface != nullptr) {
        // The previous game has ended: this unloads its core.
        gameInterface->RequestQuit();
        delete gameInterface;
        gameInterface = nullptr;
    }
    gameInterface = new znPluginGameInterface(baseUrl, reservedText);
    pluginThread->SetIMPumpEnabled(false);  // the game exit switches it on again

    std::unique_ptr<char[]> commandCopy = browser::CopyNPString(args[0].value.stringValue);
    znGameStartupParams params;
    params.window = pluginWindow;
    params.parentWindow = browserWindow;
    params.reserved = 0;
    params.mpClient = mpClient;
    params.commandBuffer = commandCopy.get();
    params.developerRoot = developerRoot;
    params.session = sessionText;
    params.owner = this;
    params.postMessage = PostPluginMessage;
    params.gameInts = gameInts;
    const int launched = gameInterface->Launch(&params);
    // No game holds the XMPP facade after a failed launch, and no game exit will come to
    // switch pumping on again: without this the session would never be pumped again.
    if (launched != LAUNCH_OK) pluginThread->SetIMPumpEnabled(true);
    browser::SetInt32Result(result, PageCodeOfLaunch(launched));
}

void znTessaroNP::StartDownloads(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string manifestBaseUrl, fileUrlPrefix;
    if (!browser::ReadStringArg(args, argCount, 0, manifestBaseUrl) ||
        !browser::ReadStringArg(args, argCount, 1, fileUrlPrefix))
        return browser::SetInt32Result(result, PLUGIN_ERR_INSTALLATION);
    znScopedLock lock(pluginThread->Mutex());
    if (pluginThread->GetPendingDownload() != nullptr) return browser::SetInt32Result(result, PLUGIN_ERR_NONE);
    // Without a developer root the parameters are refused and the run uses the ones kept before.
    pluginThread->SetDownloadParams(pluginWindow, developerRoot, manifestBaseUrl.c_str(), fileUrlPrefix.c_str(),
                                    MANIFEST_PATH, MANIFEST_NAME);
    browser::SetInt32Result(result, pluginThread->QueueDownload() ? PLUGIN_ERR_NONE : PLUGIN_ERR_INSTALLATION);
}

void znTessaroNP::StopDownloads(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    znScopedLock lock(pluginThread->Mutex());
    pluginThread->StopDownloads();
}

void znTessaroNP::SetDeveloperRoot(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string root;
    if (!browser::ReadStringArg(args, argCount, 0, root) || !IsPlainFileName(root)) return;
    delete[] developerRoot;
    developerRoot = browser::CopyNPString(args[0].value.stringValue).release();
}

void znTessaroNP::GetHardwareCvars(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    const std::string home = HomePath();
    AnswerFileText(home.empty() ? home : home + HARDWARE_CVARS_FILE, result);
}

void znTessaroNP::SetHardwareCvars(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string text;
    const std::string home = HomePath();
    if (!browser::ReadStringArg(args, argCount, 0, text) || home.empty()) return;
    WritePageFile(home + TEXT_FILE_DIRECTORY, home + HARDWARE_CVARS_FILE, text);
}

void znTessaroNP::GetErrorCodeString(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    int32_t code = 0;
    if (!browser::ReadInt32Arg(args, argCount, 0, code)) code = -1;  // counts as an unknown code
    const char* text = GetErrorCodeMessage(code);
    browser::SetStringResult(result, text, std::strlen(text));
}

void znTessaroNP::CaptureNextInputEvent(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    auto* record = new znInputCaptureRecord{this, PostPluginMessage, pluginWindow, &closingThreadsFlag};
    if (!StartOnDemandThread(inputThread, CaptureInputThreadMain, record)) delete record;
}

void znTessaroNP::GetCrashReport(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    const std::string home = HomePath();
    AnswerFileText(home.empty() ? home : home + CRASH_REPORT_FILE, result);
}

void znTessaroNP::SetSession(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string session, user, pass;
    int32_t suppressPresence = 0;
    if (!browser::ReadStringArg(args, argCount, 0, session) || !browser::ReadStringArg(args, argCount, 1, user) ||
        !browser::ReadStringArg(args, argCount, 2, pass) || !browser::ReadInt32Arg(args, argCount, 3, suppressPresence))
        return;
    CopyBoundedText(sessionText, session.c_str());  // a NUL inside ends the text
    CopyBoundedText(userName, user.c_str());
    CopyBoundedText(password, pass.c_str());
    imEvents.Wire(pluginWindow, this, PostPluginMessage);  // events not yet delivered are dropped
    pluginThread->SetSession(sessionText, userName, password, developerRoot, &imEvents, pluginWindow, suppressPresence);
}

void znTessaroNP::IsCrashDumpPresent(const NPVariant*, uint32_t, NPVariant* result) {
    const std::string home = IsActive() ? HomePath() : std::string();
    const std::string dump = home.empty() ? home : home + CRASH_DUMP_FILE;
    browser::SetBoolResult(result, FitsPath(dump) && IsReadableFile(dump.c_str()));
}

void znTessaroNP::SubmitBugReport(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string url, description;
    const std::string home = HomePath();
    if (!browser::ReadStringArg(args, argCount, 0, url) || !browser::ReadStringArg(args, argCount, 1, description) ||
        home.empty())
        return;
    auto* job = new znBugReportJob(pluginWindow, url.c_str(), description.c_str(), (home + CRASH_REPORT_FILE).c_str(),
                                   (home + CRASH_DUMP_FILE).c_str(), &closingThreadsFlag, this, PostPluginMessage);
    if (!StartOnDemandThread(bugReportThread, BugReportThreadMain, job)) delete job;
}

void znTessaroNP::CancelBugReport(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    const std::string home = HomePath();
    if (home.empty()) return;
    DeleteFile((home + CRASH_REPORT_FILE).c_str());
    DeleteFile((home + CRASH_DUMP_FILE).c_str());
}

void znTessaroNP::IsPakFilePresent(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    std::string name;
    const bool named = IsActive() && browser::ReadStringArg(args, argCount, 0, name) && IsPakFileName(name);
    browser::SetBoolResult(result, named && IsFilePresentBelowBase(developerRoot, name.c_str()));
}

// The IM methods: each hands its texts to the worker thread, which asks the session
// manager under its mutex; true means the request was made.

void znTessaroNP::IMGetPrivacyListNames(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    browser::SetBoolResult(result, pluginThread->IMGetPrivacyListNames());
}

void znTessaroNP::IMGetPrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<1>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMGetPrivacyList(t[0].c_str()); });
}

void znTessaroNP::IMRemovePrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<1>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMRemovePrivacyList(t[0].c_str()); });
}

void znTessaroNP::IMSetPrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<2>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMSetPrivacyList(t[0].c_str(), t[1].c_str()); });
}

void znTessaroNP::IMActivatePrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<1>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMActivatePrivacyList(t[0].c_str()); });
}

void znTessaroNP::IMGetRoster(const NPVariant*, uint32_t, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string roster;
    pluginThread->IMGetRoster(roster);  // its answer does not matter: no roster is the empty String
    browser::SetStringResult(result, roster);
}

void znTessaroNP::IMSendMessage(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<2>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMSendMessage(t[0].c_str(), t[1].c_str()); });
}

void znTessaroNP::IMSubscribe(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<1>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMSubscribe(t[0].c_str()); });
}

void znTessaroNP::IMUnsubscribe(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    AnswerIMRequest<1>(args, argCount, result,
                       [this](const auto& t) { return pluginThread->IMUnsubscribe(t[0].c_str()); });
}

void znTessaroNP::IMAnswerSubscribeRequest(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string player;
    bool accept = false;
    browser::SetBoolResult(result, browser::ReadStringArg(args, argCount, 0, player) &&
                                       browser::ReadBoolArg(args, argCount, 1, accept) &&
                                       pluginThread->IMAnswerSubscribeRequest(player.c_str(), accept));
}

void znTessaroNP::IsPluginInstanceActive(const NPVariant*, uint32_t, NPVariant* result) {
    browser::SetBoolResult(result, IsActive());
}

void znTessaroNP::IsGameRunning(const NPVariant*, uint32_t, NPVariant* result) {
    browser::SetBoolResult(result, GameIsRunning());
}

void znTessaroNP::SendGameCommand(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    if (!GameIsRunning()) return browser::SetInt32Result(result, PLUGIN_ERR_NOT_RUNNING);
    std::string command;
    if (!browser::ReadStringArg(args, argCount, 0, command)) return browser::SetInt32Result(result, PLUGIN_ERR_FAILURE);
    messages.AppendCommand(command.c_str());  // a full queue drops it; the page still hears 0
    browser::SetInt32Result(result, PLUGIN_ERR_NONE);
}

void znTessaroNP::WriteTextFile(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (!IsActive()) return browser::SetInt32Result(result, PLUGIN_ERR_INSTANCE_RUNNING);
    std::string name, text;
    const std::string home = HomePath();
    if (!browser::ReadStringArg(args, argCount, 0, name) || !browser::ReadStringArg(args, argCount, 1, text) ||
        !IsPlainFileName(name) || home.empty())
        return;
    WritePageFile(home + TEXT_FILE_DIRECTORY, home + TEXT_FILE_DIRECTORY + "/" + name, text);
}
