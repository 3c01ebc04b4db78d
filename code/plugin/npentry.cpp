// The module's five exported entry points and the NPP callbacks the browser calls
// for each embedding page. Only the five entry points leave the library.
#include <cstdio>
#include <cstring>
#include <new>

#include "plugin/browser.h"
#include "plugin/instance.h"
#include "plugin/npapi.h"
#include "plugin/siterules.h"
#include "plugin/version.h"
#include "skarvel_settings.h"

// C linkage keeps the names unmangled, so the browser can look them up in the loaded library by
// their plain text.
#define SKARVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The colons separate type, file extensions and description; the last two are left blank.
const char* const PLUGIN_MIME_DESCRIPTION = "application/x-zn-skarvel::";
const char* const PLUGIN_NAME = "Skarvel";
// Joined at compile time, so SKARVEL_SERVICE_DOMAIN has to be a string literal.
const char* const PLUGIN_DESCRIPTION = "Game Launcher for " SKARVEL_SERVICE_DOMAIN;
constexpr uint16_t PLUGIN_FUNCS_FILLED = 120;  // up to and including setvalue
constexpr uint16_t PLUGIN_FUNCS_VERSION = 19;
// About 268 million bytes, so the browser has no reason to hold stream data back; NPP_Write
// discards it anyway.
constexpr int32_t WRITE_READY_BYTES = 0x0FFFFFFF;

// Covers both a null handle and a page whose NPP_New failed, so callers need just one null test.
znTessaroNP* InstanceOf(NPP npp) { return npp != nullptr ? static_cast<znTessaroNP*>(npp->pdata) : nullptr; }

// Reads window.location.href through the browser and creates the instance only if that address is
// allowed. Each step that fails returns at once with an error code.
NPError NPP_New(NPMIMEType, NPP npp, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    if (npp == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    // Cleared first, so that after any failure below the other callbacks find no instance instead
    // of a stray pointer.
    npp->pdata = nullptr;
    browser::ObjectRef window;
    if (!browser::GetWindowObject(npp, window)) return NPERR_GENERIC_ERROR;
    browser::VariantValue location;
    // The type is tested before the value is read as an object, because the page's script
    // environment supplies it.
    if (!browser::GetProperty(npp, window.Get(), "location", location) || !location.IsObject())
        return NPERR_GENERIC_ERROR;
    browser::VariantValue href;
    if (!browser::GetProperty(npp, location.Get().value.objectValue, "href", href) || !href.IsString())
        return NPERR_GENERIC_ERROR;
    // Refers to text owned by href, so href has to live until SplitUrl has copied the parts.
    const NPString& url = href.Get().value.stringValue;
    if (!IsSiteAllowed(url.UTF8Characters, url.UTF8Length)) return NPERR_INVALID_URL;

    char scheme[SITE_URL_PART_SIZE] = {0};
    char host[SITE_URL_PART_SIZE] = {0};
    SplitUrl(url.UTF8Characters, url.UTF8Length, scheme, host);
    // Formatted in full, then cut to the instance's 255 characters.
    char baseUrl[sizeof host + 16];
    std::snprintf(baseUrl, sizeof baseUrl, PLUGIN_BASE_URL_FORMAT, host);

    znTessaroNP* instance = nullptr;
    // A C++ exception must not unwind into the browser's C code, so running out of memory becomes
    // an error code.
    try {
        instance = new znTessaroNP(npp, BrowserFuncs(), baseUrl);
    } catch (const std::bad_alloc&) {
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    npp->pdata = instance->Retain();  // the plug-in's own reference
    const NPVariant version = browser::StringValue(PLUGIN_VERSION, std::strlen(PLUGIN_VERSION));
    // Fired after pdata is set, so a call that comes back into the plug-in during the event finds
    // the instance.
    instance->FireEvent("OnPluginReady", &version, 1);
    return NPERR_NO_ERROR;  // href, location and window are released by their owners
}

// Finding no instance is no error: NPP_New may have refused the page.
NPError NPP_Destroy(NPP npp, NPSavedData**) {
    znTessaroNP* instance = InstanceOf(npp);
    if (instance == nullptr) return NPERR_NO_ERROR;
    // A script object the page keeps may outlive this call; it must not reach the NPP.
    instance->DetachNpp();
    // Gives back the reference NPP_New took. The object lives on while the page holds others,
    // which is why it was detached first.
    npp->pdata = instance->Release();
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP npp, NPWindow* window) {
    znTessaroNP* instance = InstanceOf(npp);
    if (instance != nullptr) instance->SetWindow(npp, window);
    return NPERR_NO_ERROR;
}

// The stream callbacks accept everything and keep nothing.
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) { return NPERR_NO_ERROR; }
NPError NPP_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
int32_t NPP_WriteReady(NPP, NPStream*) { return WRITE_READY_BYTES; }
// Reports the whole block as consumed; a smaller number would make the browser offer the rest
// again.
int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t len, void*) { return len; }
void NPP_Print(NPP, NPPrint*) {}
// Zero tells the browser that the event was not handled.
int16_t NPP_HandleEvent(NPP, void*) { return 0; }
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NPP_GetValue(NPP npp, NPPVariable variable, void* value) {
    if (variable == NPPVpluginScriptableNPObject && value != nullptr) {
        // Without an instance the browser receives a null object and still a success code.
        znTessaroNP* instance = InstanceOf(npp);
        // Each answer hands the browser a reference of its own.
        *static_cast<NPObject**>(value) = instance != nullptr ? instance->Retain() : nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_SetValue(NPP, NPNVariable, void*) { return NPERR_NO_ERROR; }

}  // namespace

SKARVEL_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* funcs) {
    // The size is tested before any write, because the browser owns the memory: a table under 120
    // bytes would be overrun at setvalue.
    if (funcs == nullptr || funcs->size < PLUGIN_FUNCS_FILLED) return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->version = PLUGIN_FUNCS_VERSION;  // size stays the browser's
    funcs->newp = NPP_New;
    funcs->destroy = NPP_Destroy;
    funcs->setwindow = NPP_SetWindow;
    funcs->newstream = NPP_NewStream;
    funcs->destroystream = NPP_DestroyStream;
    funcs->asfile = NPP_StreamAsFile;
    funcs->writeready = NPP_WriteReady;
    funcs->write = NPP_Write;
    funcs->print = NPP_Print;
    funcs->event = NPP_HandleEvent;
    funcs->urlnotify = NPP_URLNotify;
    funcs->javaClass = nullptr;
    funcs->getvalue = NPP_GetValue;
    funcs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

SKARVEL_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) {
    // The browser's table comes first; if it is refused, the plug-in's table stays untouched.
    const NPError installed = InstallBrowserFuncs(browserFuncs);
    if (installed != NPERR_NO_ERROR) return installed;
    NP_GetEntryPoints(pluginFuncs);  // its answer does not change ours
    return NPERR_NO_ERROR;
}

SKARVEL_EXPORT NPError NP_Shutdown(void) { return NPERR_NO_ERROR; }

// The text is a constant of the module, so the caller must not free it. No browser function is
// used, so this works before NP_Initialize.
SKARVEL_EXPORT const char* NP_GetMIMEDescription(void) { return PLUGIN_MIME_DESCRIPTION; }

// Answers from constants alone and needs no instance.
SKARVEL_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (value == nullptr) return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = PLUGIN_NAME;
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = PLUGIN_DESCRIPTION;
            return NPERR_NO_ERROR;
        // Unlike NPP_GetValue, an unknown variable is reported as an error here and value is left
        // as it was.
        default:
            return NPERR_GENERIC_ERROR;
    }
}
