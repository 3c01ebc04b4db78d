#include "plugin/scriptmethods.h"

#include <cstring>
#include <string>

#include "plugin/browser.h"
#include "plugin/errorcodes.h"
#include "plugin/instance.h"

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
// Methods whose handlers arrive later answer the general failure meanwhile.
void NotBuiltYet(NPVariant* result) { browser::SetInt32Result(result, PLUGIN_ERR_FAILURE); }
}  // namespace

void znTessaroNP::GetErrorCodeString(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    int32_t code = 0;
    if (!browser::ReadInt32Arg(args, argCount, 0, code)) code = -1;  // counts as an unknown code
    const char* text = GetErrorCodeMessage(code);
    browser::SetStringResult(result, text, std::strlen(text));
}

void znTessaroNP::IsPluginInstanceActive(const NPVariant*, uint32_t, NPVariant* result) {
    browser::SetBoolResult(result, IsActive());
}

void znTessaroNP::IsGameRunning(const NPVariant*, uint32_t, NPVariant* result) {
    browser::SetBoolResult(result, GameIsRunning());
}

void znTessaroNP::LaunchGameWithCmdBuffer(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::StartDownloads(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::StopDownloads(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::SetDeveloperRoot(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::GetHardwareCvars(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::SetHardwareCvars(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::CaptureNextInputEvent(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::GetCrashReport(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::SetSession(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IsCrashDumpPresent(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::SubmitBugReport(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::CancelBugReport(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IsPakFilePresent(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMGetPrivacyListNames(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMGetPrivacyList(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMRemovePrivacyList(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMSetPrivacyList(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMActivatePrivacyList(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMGetRoster(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMSendMessage(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMSubscribe(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMUnsubscribe(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::IMAnswerSubscribeRequest(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::SendGameCommand(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
void znTessaroNP::WriteTextFile(const NPVariant*, uint32_t, NPVariant* result) { NotBuiltYet(result); }
