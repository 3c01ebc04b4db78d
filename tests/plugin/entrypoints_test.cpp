// The module's exported entry points, called as a browser calls them.
#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

#include "skarvel_settings.h"
#include "testhost.h"

namespace {

using testhost::Module;

// Starts from the host's table so that the function pointers stay valid and only the size and
// version differ.
NPNetscapeFuncs TableOf(uint16_t size, uint16_t version) {
    NPNetscapeFuncs t = *testhost::BrowserTable();
    t.size = size;
    t.version = version;
    return t;
}

// Initialisation checks the browser's size and version before it fills the plug-in's table. A size
// of 367 is refused and 368, which ends right after construct, is enough; a larger table is
// accepted too.
TEST(EntryPoints, InitializeChecksTheBrowserTable) {
    Module& m = Module::Get();
    struct Case {
        const char* what;
        uint16_t size;
        uint16_t version;
        NPError answer;
    } cases[] = {
        {"one byte short", 367, 0x001a, NPERR_INVALID_FUNCTABLE_ERROR},
        {"major version 1", 448, 0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"exactly up to construct", 368, 0x001a, NPERR_NO_ERROR},
        {"QtWebKit's table", 448, 0x001a, NPERR_NO_ERROR},
    };
    for (const Case& c : cases) {
        NPNetscapeFuncs browser = TableOf(c.size, c.version);
        NPPluginFuncs plugin;
        // Zeroed so that a null newp afterwards shows that a refused initialisation filled in
        // nothing.
        std::memset(&plugin, 0, sizeof plugin);
        plugin.size = sizeof plugin;
        EXPECT_EQ(m.initialize(&browser, &plugin), c.answer) << c.what;
        EXPECT_EQ(plugin.newp != nullptr, c.answer == NPERR_NO_ERROR) << c.what;
    }
    NPPluginFuncs plugin{};
    plugin.size = sizeof plugin;
    EXPECT_EQ(m.initialize(nullptr, &plugin), NPERR_INVALID_FUNCTABLE_ERROR);
    // A plug-in table too small to fill does not fail the initialisation.
    NPNetscapeFuncs browser = TableOf(448, 0x001a);
    NPPluginFuncs tiny{};
    // One byte less than the 120 the plug-in's callbacks need. The table stays untouched, yet the
    // call succeeds, whereas getEntryPoints reports an error for the same size.
    tiny.size = 119;
    EXPECT_EQ(m.initialize(&browser, &tiny), NPERR_NO_ERROR);
    EXPECT_EQ(tiny.newp, nullptr);
    // Leave the process with the host's own table installed.
    ASSERT_EQ(m.initialize(testhost::BrowserTable(), &plugin), NPERR_NO_ERROR);
}

// On a 64-bit build the table takes 120 bytes: 8 for size, version and padding, then 14 pointers
// of 8 bytes. With less room nothing is written, not even the version.
TEST(EntryPoints, GetEntryPointsNeedsRoomForTheWholeTable) {
    Module& m = Module::Get();
    EXPECT_EQ(m.getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs short_{};
    short_.size = 119;
    EXPECT_EQ(m.getEntryPoints(&short_), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(short_.version, 0);
    EXPECT_EQ(short_.newp, nullptr);

    NPPluginFuncs f;
    // The pattern makes writes visible: a null javaClass can only have been stored by the call,
    // and bytes past the declared size must still hold 0xAB.
    std::memset(&f, 0xAB, sizeof f);
    f.size = 120;
    EXPECT_EQ(m.getEntryPoints(&f), NPERR_NO_ERROR);
    EXPECT_EQ(f.size, 120);  // the browser's size stays
    EXPECT_EQ(f.version, 19);
    EXPECT_EQ(f.javaClass, nullptr);
    // Lists the callbacks without javaClass, which is the one pointer that stays null.
    for (void* p : {(void*)f.newp, (void*)f.destroy, (void*)f.setwindow, (void*)f.newstream, (void*)f.destroystream,
                    (void*)f.asfile, (void*)f.writeready, (void*)f.write, (void*)f.print, (void*)f.event,
                    (void*)f.urlnotify, (void*)f.getvalue, (void*)f.setvalue})
        EXPECT_NE(p, nullptr);
    // Nothing past the 120 bytes is written.
    unsigned char past[sizeof f - 120];
    std::memset(past, 0xAB, sizeof past);
    EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(&f) + 120, past, sizeof past), 0);
}

TEST(EntryPoints, ModuleValuesAndMimeType) {
    Module& m = Module::Get();
    EXPECT_STREQ(m.getMIMEDescription(), "application/x-zn-skarvel::");
    // Called before the value queries on purpose or not, it leaves them working: name and
    // description are still answered below.
    EXPECT_EQ(m.shutdown(), NPERR_NO_ERROR);

    const char* text = nullptr;
    // The instance is null because these values belong to the module and not to a page.
    EXPECT_EQ(m.getValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Skarvel");
    EXPECT_EQ(m.getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Game Launcher for " SKARVEL_SERVICE_DOMAIN);
    // Cleared so that the check after the refused query shows the output was left alone.
    text = nullptr;
    EXPECT_EQ(m.getValue(nullptr, NPPVpluginWindowBool, &text), NPERR_GENERIC_ERROR);
    EXPECT_EQ(text, nullptr);
    // The window variable gives NPERR_INVALID_PARAM here and not the generic error from above, so
    // the null output is checked before the variable is looked at.
    for (NPPVariable v : {NPPVpluginNameString, NPPVpluginDescriptionString, NPPVpluginWindowBool})
        EXPECT_EQ(m.getValue(nullptr, v, nullptr), NPERR_INVALID_PARAM);
}

// The instance is a zeroed NPP_t with no plug-in data behind it, so the callbacks must not assume
// that a page object exists.
TEST(EntryPoints, StreamCallbacksAcceptAndIgnore) {
    const NPPluginFuncs& f = Module::Get().funcs;
    NPP_t npp{};
    NPStream stream{};
    char data[512] = {0};
    uint16_t stype = 0;
    EXPECT_EQ(f.writeready(&npp, &stream), 268435455);
    // The return value is the number of bytes consumed. Answering the full 512 lets the browser
    // carry on with the stream, though the data is dropped.
    EXPECT_EQ(f.write(&npp, &stream, 0, 512, data), 512);
    EXPECT_EQ(f.newstream(&npp, nullptr, &stream, 0, &stype), NPERR_NO_ERROR);
    EXPECT_EQ(f.destroystream(&npp, &stream, NPRES_DONE), NPERR_NO_ERROR);
    // Zero tells the browser that the event was not handled.
    EXPECT_EQ(f.event(&npp, nullptr), 0);
    EXPECT_EQ(f.setvalue(&npp, NPNVxDisplay, nullptr), NPERR_NO_ERROR);
    f.asfile(&npp, &stream, "x");
    f.print(&npp, nullptr);
    f.urlnotify(&npp, "http://x/", NPRES_DONE, nullptr);
    // Callbacks for a page without an instance change nothing.
    EXPECT_EQ(f.destroy(&npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.setwindow(&npp, nullptr), NPERR_NO_ERROR);
    // A non-null marker, so that the null found afterwards proves that getvalue wrote the output.
    // Without an instance it reports success with no object.
    NPObject* obj = reinterpret_cast<NPObject*>(0x1);
    EXPECT_EQ(f.getvalue(&npp, NPPVpluginScriptableNPObject, &obj), NPERR_NO_ERROR);
    EXPECT_EQ(obj, nullptr);
}

TEST(EntryPoints, OnlyTheFiveEntryPointsAreExported) {
    // Loads the module first: RTLD_NOLOAD below only gives a handle to a library that is already
    // in the process.
    Module::Get();
    void* lib = dlopen(SKARVEL_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    for (const char* hidden : {"PostPluginMessage", "InstallBrowserFuncs", "GetErrorCodeMessage"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    // Gives back just the reference taken by the dlopen above.
    dlclose(lib);
}

}  // namespace
