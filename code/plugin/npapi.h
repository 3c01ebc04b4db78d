// Our own declarations of the Netscape plug-in ABI (NPAPI and its scripting
// runtime) as the browsers lay it out on Linux x86-64. Every plug-in module and
// the test host include this; nothing here has a body.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Versions and basic types -------------------------------------------------

#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 27

// One byte wide and distinct from the bool that the scripting functions return. Exchanging the two
// in a signature changes the binary interface.
typedef unsigned char NPBool;
// Error codes and stream reasons are both 16-bit integers, so the compiler does not notice when
// one is passed for the other.
typedef int16_t NPError;
typedef int16_t NPReason;
typedef char* NPMIMEType;
typedef char NPUTF8;

// GCC on Unix marks a few variables with this bit so that they do not collide
// with the values of older compilers' ABI.
#define NP_ABI_MASK 0x10000000

// One handle shared by both sides: each side writes only its own pointer. The plug-in sets pdata
// in NPP_New and replaces it in NPP_Destroy.
typedef struct _NPP {
    void* pdata;  // the plug-in's instance data
    void* ndata;  // the browser's instance data
} NPP_t;
typedef NPP_t* NPP;

// The two 32-bit fields share one 8-byte unit after three pointers, so notifyData lies at offset
// 32 and the struct takes 48 bytes.
typedef struct _NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    // Length of the stream in bytes, or 0 when the browser does not know it.
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
} NPStream;

// A linked list of the ranges wanted from a seekable stream; a null next ends it.
typedef struct _NPByteRange {
    // Signed, because a negative offset counts back from the end of the stream.
    int32_t offset;
    uint32_t length;
    struct _NPByteRange* next;
} NPByteRange;

// Data an instance can leave behind for a later instance of the same page. Four bytes of padding
// follow len, so buf lies at offset 8.
typedef struct _NPSavedData {
    int32_t len;
    void* buf;
} NPSavedData;

// The order is top, left, bottom, right, so an initializer written as x, y, width, height would
// compile and be wrong. Each edge is an unsigned 16-bit number and ends at 65535.
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef void* NPRegion;  // an X Region

// The second name continues the count and is 2.
typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

// Position and size fill offsets 8 to 23 and clipRect the next 8 bytes, which puts ws_info at 32
// and type at 40.
typedef struct _NPWindow {
    void* window;  // an X window id for a windowed plug-in
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void* ws_info;  // NPSetWindowCallbackStruct*
    NPWindowType type;
} NPWindow;

typedef struct _NPPrint NPPrint;  // printing is not used; kept opaque
typedef struct _NPMenu NPMenu;

// Counts from 1 to 5, so a zeroed variable names no coordinate space.
typedef enum {
    NPCoordinateSpacePlugin = 1,
    NPCoordinateSpaceWindow,
    NPCoordinateSpaceFlippedWindow,
    NPCoordinateSpaceScreen,
    NPCoordinateSpaceFlippedScreen
} NPCoordinateSpace;

typedef enum { NPFocusNext = 0, NPFocusPrevious = 1 } NPFocusDirection;

// The second name follows as 502.
typedef enum { NPNURLVCookie = 501, NPNURLVProxy } NPNURLVariable;

// ---- Constants ------------------------------------------------------------------

#define NP_EMBED 1
// Like NP_EMBED, a value of the mode argument of newp.
#define NP_FULL 2

// Stream modes a plug-in may write through the stype argument of its newstream callback. This
// plug-in writes none, so the browser's preset stays.
#define NP_NORMAL 1
#define NP_SEEK 2
#define NP_ASFILE 3
#define NP_ASFILEONLY 4

// Success is 0 and the failures count up from 1, so the numbers must stay as they are: the browser
// compares them by value.
#define NPERR_BASE 0
#define NPERR_NO_ERROR (NPERR_BASE + 0)
#define NPERR_GENERIC_ERROR (NPERR_BASE + 1)
#define NPERR_INVALID_INSTANCE_ERROR (NPERR_BASE + 2)
#define NPERR_INVALID_FUNCTABLE_ERROR (NPERR_BASE + 3)
#define NPERR_MODULE_LOAD_FAILED_ERROR (NPERR_BASE + 4)
#define NPERR_OUT_OF_MEMORY_ERROR (NPERR_BASE + 5)
#define NPERR_INVALID_PLUGIN_ERROR (NPERR_BASE + 6)
#define NPERR_INVALID_PLUGIN_DIR_ERROR (NPERR_BASE + 7)
#define NPERR_INCOMPATIBLE_VERSION_ERROR (NPERR_BASE + 8)
#define NPERR_INVALID_PARAM (NPERR_BASE + 9)
// NPP_New answers with this code when the page's address is not on an allowed site.
#define NPERR_INVALID_URL (NPERR_BASE + 10)
#define NPERR_FILE_NOT_FOUND (NPERR_BASE + 11)
#define NPERR_NO_DATA (NPERR_BASE + 12)
#define NPERR_STREAM_NOT_SEEKABLE (NPERR_BASE + 13)

// A numbering of its own that overlaps the errors: NPRES_NETWORK_ERR and NPERR_GENERIC_ERROR are
// both 1. Compare a reason only with NPRES names.
#define NPRES_BASE 0
#define NPRES_DONE (NPRES_BASE + 0)
#define NPRES_NETWORK_ERR (NPRES_BASE + 1)
#define NPRES_USER_BREAK (NPRES_BASE + 2)

// Values the browser asks of the plug-in.
typedef enum {
    // The names without a value count on from here, which makes NPPVpluginTimerInterval 7.
    // Inserting a name among them would renumber the rest.
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString,
    NPPVpluginWindowBool,
    NPPVpluginTransparentBool,
    NPPVjavaClass,
    NPPVpluginWindowSize,
    NPPVpluginTimerInterval,
    // The marker bit makes this 0x1000000A; the plain number 10 is a different value to the
    // browser.
    NPPVpluginScriptableInstance = (10 | NP_ABI_MASK),
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    // The variable NPP_GetValue answers with an object. Its number, 15, is also that of
    // NPNVWindowNPObject, so the two enums must not be mixed.
    NPPVpluginScriptableNPObject = 15,
    NPPVformValue = 16,
    NPPVpluginUrlRequestsDisplayedBool = 17,
    NPPVpluginWantsAllNetworkStreams = 18,
    NPPVpluginNativeAccessibleAtkPlugId = 19,
    NPPVpluginCancelSrcStream = 20,
    NPPVsupportsAdvancedKeyHandling = 21,
    NPPVpluginUsesDOMForCursorBool = 22
} NPPVariable;

// Values the plug-in asks of the browser.
typedef enum {
    // Counts on to 6 for NPNVisOfflineBool; the explicit values start after it.
    NPNVxDisplay = 1,
    NPNVxtAppContext,
    NPNVnetscapeWindow,
    NPNVjavascriptEnabledBool,
    NPNVasdEnabledBool,
    NPNVisOfflineBool,
    // This and the next three carry the marker bit and run from 0x1000000A to 0x1000000D.
    NPNVserviceManager = (10 | NP_ABI_MASK),
    NPNVDOMElement = (11 | NP_ABI_MASK),
    NPNVDOMWindow = (12 | NP_ABI_MASK),
    NPNVToolkit = (13 | NP_ABI_MASK),
    NPNVSupportsXEmbedBool = 14,
    // The answer is an object reference that the asker has to release.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
    NPNVprivateModeBool = 18,
    NPNVsupportsAdvancedKeyHandling = 21
} NPNVariable;

// ---- Scripting runtime ----------------------------------------------------------

typedef void* NPIdentifier;

// Text is always a pointer with a length. strlen or "%s" on the characters could read past their
// end, so code passes both fields on, as NPP_New does for the page's address.
typedef struct _NPString {
    const NPUTF8* UTF8Characters;  // not terminated
    uint32_t UTF8Length;           // in bytes
} NPString;

// Declared ahead because each refers to the other: the class table takes objects and an object
// points to its class.
typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// The numbers run from 0 for void to 6 for object, so a zeroed variant is a valid void one.
typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
} NPVariantType;

// The type tells which union member holds the value, and reading another one yields garbage, so it
// is tested first. The size of 24 comes from a 4-byte type, 4 bytes of padding and the 16 bytes of
// NPString, the largest member.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        // Only one byte of the union is meaningful for a bool; the others may hold anything.
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

// May return a larger struct as long as it begins with an NPObject, which is how a plug-in
// attaches its own state to a script object.
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
// Called when the last reference is gone; it has to match the way allocate obtained the memory.
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The arguments remain the caller's. A result filled in on success passes to the caller, who
// releases it with releasevariantvalue.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                    NPVariant* result);
// Has no name argument because the object itself is called like a function.
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The callee allocates the identifier array with the browser's memalloc and the caller frees it
// with memfree.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

// The browser uses this number to decide which trailing members of NPClass it may read; 3 covers
// the whole struct, construct included.
#define NP_CLASS_STRUCT_VERSION 3

// The version takes 4 bytes plus 4 of padding and 12 pointers follow: 8 + 12 * 8 = 104. The order
// of the members is the contract.
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The common head of every script object. The pointer and the count take 12 bytes, and alignment
// rounds them up to 16.
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

// ---- The browser's function table -----------------------------------------------

typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
// With file nonzero, buf holds the path of a file to send instead of the data itself.
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window, uint32_t len, const char* buf,
                                      NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
// Returns the number of bytes taken, or a negative number on failure.
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
// Memory that changes sides comes from this allocator and goes back through memfree; malloc and
// free must not be paired with either.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
// The browser hands notifyData back unchanged in urlnotify, which is how a plug-in matches an
// answer to its request.
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* target, void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* target, uint32_t len,
                                            const char* buf, NPBool file, void* notifyData);
// The variable decides what value points to, for example an NPBool or an NPObject*. The compiler
// cannot check this, and a target that is too small would be overrun.
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
// The same name always gives the same identifier, so names can be compared as pointers without
// looking at the text.
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
// The caller provides the identifiers array with room for nameCount entries.
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
// Ask this before converting back, because an identifier stands for either a string or an integer.
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
// Returns a copy that the caller frees with memfree.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
// Goes through the class's allocate when there is one. The new object starts with one reference,
// owned by the caller.
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
// Returns the object it was given, so taking a reference and storing it fit into one expression.
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
// Unlike NPInvokeFunctionPtr, this starts with the instance, so the two types are not
// interchangeable. The same holds for the property calls below.
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
// Frees what the variant refers to, a string or an object reference, but not the NPVariant struct
// itself.
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
// Every push needs a matching pop.
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
// Meant for calls from other threads: func runs later on the browser's plug-in thread, where the
// other browser functions may be used.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
typedef NPError (*NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, char** value,
                                         uint32_t* len);
typedef NPError (*NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, const char* value,
                                         uint32_t len);
typedef NPError (*NPN_GetAuthenticationInfoPtr)(NPP npp, const char* protocol, const char* host, int32_t port,
                                                const char* scheme, const char* realm, char** username, uint32_t* ulen,
                                                char** password, uint32_t* plen);
// Returns the timer ID that timerFunc receives and unscheduletimer takes.
typedef uint32_t (*NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                         void (*timerFunc)(NPP npp, uint32_t timerID));
typedef void (*NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError (*NPN_PopUpContextMenuPtr)(NPP instance, NPMenu* menu);
typedef NPBool (*NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY, NPCoordinateSpace sourceSpace,
                                      double* destX, double* destY, NPCoordinateSpace destSpace);
typedef NPBool (*NPN_HandleEventPtr)(NPP instance, void* event, NPBool handled);
typedef NPBool (*NPN_UnfocusInstancePtr)(NPP instance, NPFocusDirection direction);
// Answers an urlredirectnotify call; notifyData identifies the request.
typedef void (*NPN_URLRedirectResponsePtr)(NPP instance, void* notifyData, NPBool allow);

// Both sides find a function by its offset alone, so members must never be reordered, removed or
// inserted. Two 16-bit numbers and 4 bytes of padding come first; the 45 pointers up to construct
// then end at 8 + 45 * 8 = 368.
typedef struct _NPNetscapeFuncs {
    // The number of bytes the browser's table really has; a member that ends beyond it must not be
    // read.
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    // Unused slots have to stay as well: dropping this one would move getvalue from offset 136 to
    // 128, and every later call would reach the wrong function.
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    // The scripting functions start here, at offset 176.
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;  // the plug-in needs the table up to here: 368 bytes
    // A table of just 368 bytes ends before this member, so from here on size has to be checked
    // before use.
    NPN_GetValueForURLPtr getvalueforurl;
    NPN_SetValueForURLPtr setvalueforurl;
    NPN_GetAuthenticationInfoPtr getauthenticationinfo;
    NPN_ScheduleTimerPtr scheduletimer;
    NPN_UnscheduleTimerPtr unscheduletimer;
    NPN_PopUpContextMenuPtr popupcontextmenu;
    NPN_ConvertPointPtr convertpoint;
    NPN_HandleEventPtr handleevent;
    NPN_UnfocusInstancePtr unfocusinstance;
    NPN_URLRedirectResponsePtr urlredirectresponse;
} NPNetscapeFuncs;

// ---- The plug-in's function table -----------------------------------------------

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                  char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
// The plug-in may write one of the NP_NORMAL group through stype to choose how the data is
// delivered.
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Tells the browser how many bytes the plug-in can take in the next write call.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
// Returns the number of bytes consumed; a negative result makes the browser give up the stream.
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
// As with the browser's getvalue, the variable decides the type behind ret_value.
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
// Takes an NPNVariable because the browser reports one of its own values here, while the browser's
// setvalue takes an NPPVariable.
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status, void* notifyData);
typedef NPError (*NPP_ClearSiteDataPtr)(const char* site, uint64_t flags, uint64_t maxAge);
// Returns an array ended by a null pointer; the browser frees it and its strings with its own
// allocator.
typedef char** (*NPP_GetSitesWithDataPtr)(void);
typedef void (*NPP_DidCompositePtr)(NPP instance);

// Here the browser provides the memory and the plug-in writes the pointers. After the 8-byte head
// come 14 pointers up to setvalue, which gives 120 bytes; the whole struct has 20 pointers and 168
// bytes.
typedef struct _NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // Always null in this plug-in, but the slot keeps getvalue at offset 104.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;  // the plug-in fills the table up to here: 120 bytes
    // NP_GetEntryPoints writes nothing from here on, so a browser with a table of exactly 120
    // bytes is served too.
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
    NPP_DidCompositePtr didComposite;
} NPPluginFuncs;

// ---- The module's exported entry points (Unix forms) ------------------------------

typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pluginFuncs);
// Takes no instance: it concerns the whole module, not one page.
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
// Asks about the module itself, such as its name, so there is no instance argument.
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

#ifdef __cplusplus
}  // extern "C"

// These checks stop the build on a target with other sizes, such as a 32-bit one, where the
// browser and the plug-in would read different offsets.
static_assert(sizeof(NPVariant) == 24, "NPVariant layout");
static_assert(sizeof(NPObject) == 16, "NPObject layout");
static_assert(sizeof(NPClass) == 104, "NPClass layout");
// The offset of the last needed member plus its own 8 bytes: 360 + 8 = 368.
static_assert(offsetof(NPNetscapeFuncs, construct) + sizeof(void*) == 368, "NPNetscapeFuncs up to construct");
static_assert(sizeof(NPNetscapeFuncs) == 448, "NPNetscapeFuncs layout");
static_assert(offsetof(NPPluginFuncs, setvalue) + sizeof(void*) == 120, "NPPluginFuncs up to setvalue");
#endif
