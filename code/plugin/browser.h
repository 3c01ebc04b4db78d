// The one door to the browser: the process-wide copy of its function table and
// typed calls through it, small owners for what the browser hands out, and the
// argument readers of the script methods. Nothing else reads the table.
// Everything here runs on the browser thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/npapi.h"

// The part of the browser's table the plug-in keeps: up to and including `construct`.
constexpr uint16_t BROWSER_FUNCS_KEPT = 368;

// NP_Initialize's checks and copy: NPERR_INVALID_FUNCTABLE_ERROR for no table or a
// short one, NPERR_INCOMPATIBLE_VERSION_ERROR for another major version, otherwise
// the first 368 bytes replace the process-wide copy and the answer is 0.
NPError InstallBrowserFuncs(const NPNetscapeFuncs* funcs);

// The process-wide copy (zero until a table was installed).
NPNetscapeFuncs* BrowserFuncs();

namespace browser {

void* MemAlloc(uint32_t size);
void MemFree(void* ptr);

NPIdentifier Identifier(const char* name);
// The identifier's UTF-8 text; the browser's copy is freed at once. Empty for an
// integer identifier.
std::string IdentifierText(NPIdentifier id);

// Holds one reference to a browser object and releases it on every path.
class ObjectRef {
public:
    ObjectRef() = default;
    ~ObjectRef() { Reset(); }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;

    NPObject* Get() const { return obj_; }
    // Where a browser call stores a new reference; drops the one held before.
    NPObject** Out() {
        Reset();
        return &obj_;
    }
    void Reset();
    explicit operator bool() const { return obj_ != nullptr; }

private:
    NPObject* obj_ = nullptr;
};

// Holds a variant the browser filled and releases its value on every path.
class VariantValue {
public:
    VariantValue();
    ~VariantValue() { Reset(); }
    VariantValue(const VariantValue&) = delete;
    VariantValue& operator=(const VariantValue&) = delete;

    const NPVariant& Get() const { return value_; }
    NPVariant* Out() {
        Reset();
        return &value_;
    }
    void Reset();
    bool IsString() const { return value_.type == NPVariantType_String; }
    bool IsObject() const { return value_.type == NPVariantType_Object; }

private:
    NPVariant value_;
};

bool GetValue(NPP npp, NPNVariable variable, void* value);
bool GetWindowObject(NPP npp, ObjectRef& window);
bool GetProperty(NPP npp, NPObject* obj, const char* name, VariantValue& value);
bool Invoke(NPP npp, NPObject* obj, const char* name, const NPVariant* args, uint32_t count, VariantValue& result);
void SetException(NPObject* obj, const char* message);

// Variants that borrow their text: valid while the text lives (event arguments).
NPVariant VoidValue();
NPVariant Int32Value(int32_t value);
NPVariant DoubleValue(double value);
NPVariant BoolValue(bool value);
NPVariant StringValue(const char* text, uint32_t length);
NPVariant StringValue(const std::string& text);

// Script results. A String result is a copy in browser memory, which the browser
// frees; when that memory cannot be had the result stays void and false comes back.
void SetInt32Result(NPVariant* result, int32_t value);
void SetBoolResult(NPVariant* result, bool value);
bool SetStringResult(NPVariant* result, const char* text, size_t length);
bool SetStringResult(NPVariant* result, const std::string& text);

// Argument readers: false when the argument is missing or of another type, and
// nothing past `count` or past a string's length is read. Pages send every number
// as a Double, so an integer also comes from a Double, truncated toward zero
// (one outside the Int32 range, or not a number, is refused).
bool ReadInt32Arg(const NPVariant* args, uint32_t count, uint32_t index, int32_t& value);
bool ReadStringArg(const NPVariant* args, uint32_t count, uint32_t index, std::string& value);
bool ReadBoolArg(const NPVariant* args, uint32_t count, uint32_t index, bool& value);

// A terminated heap copy of a page string, read by its length.
std::unique_ptr<char[]> CopyNPString(const NPString& text);

}  // namespace browser
