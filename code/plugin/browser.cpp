/*
 * Checks and stores the browser's function table, then routes memory, identifier, object and
 * variant calls through that copy. InstallBrowserFuncs has to succeed before the first call
 * through the table, because until then its entries are null. What the browser hands out lands in
 * an ObjectRef or VariantValue through Out(), which drops the old content first. Variants going
 * the other way start from VoidValue and borrow their text; SetStringResult instead copies its
 * text into browser memory.
 */
#include "plugin/browser.h"

#include <cmath>
#include <cstring>

namespace {
NPNetscapeFuncs g_browserFuncs;  // only the first 368 bytes are ever written
}

// The checks come before the copy, so a refused table leaves the earlier one in place.
NPError InstallBrowserFuncs(const NPNetscapeFuncs* funcs) {
    if (funcs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The high byte of the version is the major number and the low byte the minor one: 0x0113 is
    // major 1, minor 0x13.
    if ((funcs->version >> 8) != NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // A longer table passes, and its bytes past the kept part are ignored.
    if (funcs->size < BROWSER_FUNCS_KEPT) return NPERR_INVALID_FUNCTABLE_ERROR;
    std::memcpy(&g_browserFuncs, funcs, BROWSER_FUNCS_KEPT);
    return NPERR_NO_ERROR;
}

NPNetscapeFuncs* BrowserFuncs() { return &g_browserFuncs; }

namespace browser {

void* MemAlloc(uint32_t size) { return g_browserFuncs.memalloc(size); }

void MemFree(void* ptr) {
    if (ptr != nullptr) g_browserFuncs.memfree(ptr);
}

NPIdentifier Identifier(const char* name) { return g_browserFuncs.getstringidentifier(name); }

std::string IdentifierText(NPIdentifier id) {
    NPUTF8* text = g_browserFuncs.utf8fromidentifier(id);
    if (text == nullptr) return std::string();
    std::string copy(text);
    MemFree(text);
    return copy;
}

void ObjectRef::Reset() {
    if (obj_ != nullptr) g_browserFuncs.releaseobject(obj_);
    obj_ = nullptr;
}

VariantValue::VariantValue() { value_ = VoidValue(); }

// A void variant needs no browser call, so one that was not filled can be destroyed even before a
// table is installed. Going back to void keeps the destructor from releasing the same value twice.
void VariantValue::Reset() {
    if (value_.type != NPVariantType_Void) g_browserFuncs.releasevariantvalue(&value_);
    value_ = VoidValue();
}

bool GetValue(NPP npp, NPNVariable variable, void* value) {
    return g_browserFuncs.getvalue(npp, variable, value) == NPERR_NO_ERROR;
}

bool GetWindowObject(NPP npp, ObjectRef& window) {
    NPObject* obj = nullptr;
    // A failed call may have left anything in obj: take it only on success.
    if (!GetValue(npp, NPNVWindowNPObject, &obj) || obj == nullptr) {
        // Failure also drops a window held from an earlier call, so the caller cannot go on with a
        // stale one.
        window.Reset();
        return false;
    }
    *window.Out() = obj;
    return true;
}

bool GetProperty(NPP npp, NPObject* obj, const char* name, VariantValue& value) {
    return g_browserFuncs.getproperty(npp, obj, Identifier(name), value.Out());
}

// result.Out() releases the old result before the browser is called, so args must not borrow text
// or objects from that same result.
bool Invoke(NPP npp, NPObject* obj, const char* name, const NPVariant* args, uint32_t count, VariantValue& result) {
    return g_browserFuncs.invoke(npp, obj, Identifier(name), args, count, result.Out());
}

void SetException(NPObject* obj, const char* message) { g_browserFuncs.setexception(obj, message); }

NPVariant VoidValue() {
    NPVariant v;
    std::memset(&v, 0, sizeof v);
    v.type = NPVariantType_Void;
    return v;
}

NPVariant Int32Value(int32_t value) {
    NPVariant v = VoidValue();
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
}

NPVariant DoubleValue(double value) {
    NPVariant v = VoidValue();
    v.type = NPVariantType_Double;
    v.value.doubleValue = value;
    return v;
}

NPVariant BoolValue(bool value) {
    NPVariant v = VoidValue();
    v.type = NPVariantType_Bool;
    v.value.boolValue = value;
    return v;
}

NPVariant StringValue(const char* text, uint32_t length) {
    NPVariant v = VoidValue();
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = text;
    v.value.stringValue.UTF8Length = length;
    return v;
}

NPVariant StringValue(const std::string& text) { return StringValue(text.data(), static_cast<uint32_t>(text.size())); }

void SetInt32Result(NPVariant* result, int32_t value) { *result = Int32Value(value); }

void SetBoolResult(NPVariant* result, bool value) { *result = BoolValue(value); }

bool SetStringResult(NPVariant* result, const char* text, size_t length) {
    // Length 4294967295 is refused because length + 1 would wrap to 0 in 32 bits; 4294967294 is
    // the largest one accepted.
    if (length >= UINT32_MAX) return false;
    // One byte more, zeroed, so that a browser reading up to a terminator stops too.
    char* copy = static_cast<char*>(MemAlloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr) return false;
    // With length 0 the source is not touched, so text may be null for an empty result.
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    *result = StringValue(copy, static_cast<uint32_t>(length));
    return true;
}

bool SetStringResult(NPVariant* result, const std::string& text) {
    return SetStringResult(result, text.data(), text.size());
}

bool ReadInt32Arg(const NPVariant* args, uint32_t count, uint32_t index, int32_t& value) {
    if (args == nullptr || index >= count) return false;
    const NPVariant& arg = args[index];
    if (arg.type == NPVariantType_Int32) {
        value = arg.value.intValue;
        return true;
    }
    if (arg.type == NPVariantType_Double) {
        // Truncating before the range test lets 2147483647.9 through as 2147483647, while
        // 2147483648.0 is refused. The test is negated so that NaN, which fails both comparisons,
        // is refused as well; casting such values to int32_t would be undefined.
        const double d = std::trunc(arg.value.doubleValue);
        if (!(d >= static_cast<double>(INT32_MIN) && d <= static_cast<double>(INT32_MAX))) return false;
        value = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

bool ReadStringArg(const NPVariant* args, uint32_t count, uint32_t index, std::string& value) {
    if (args == nullptr || index >= count || args[index].type != NPVariantType_String) return false;
    const NPString& s = args[index].value.stringValue;
    // A null pointer counts as empty text only with length 0. With another length the argument is
    // refused, though value has been cleared by then.
    if (s.UTF8Characters == nullptr) {
        value.clear();
        return s.UTF8Length == 0;
    }
    value.assign(s.UTF8Characters, s.UTF8Length);
    return true;
}

bool ReadBoolArg(const NPVariant* args, uint32_t count, uint32_t index, bool& value) {
    // Numbers are not converted: an Int32 of 1 is refused and value keeps what it held.
    if (args == nullptr || index >= count || args[index].type != NPVariantType_Bool) return false;
    value = args[index].value.boolValue;
    return true;
}

std::unique_ptr<char[]> CopyNPString(const NPString& text) {
    // The trailing () zeroes the whole buffer, which supplies the terminator and makes the copy
    // read as empty when the characters are null.
    std::unique_ptr<char[]> copy(new char[static_cast<size_t>(text.UTF8Length) + 1]());  // no 32-bit wrap
    if (text.UTF8Characters != nullptr && text.UTF8Length > 0)
        std::memcpy(copy.get(), text.UTF8Characters, text.UTF8Length);
    return copy;
}

}  // namespace browser
