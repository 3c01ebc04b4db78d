// The scriptable object's thirty methods: their names in number order and the
// handlers znTessaroNP::NPInvoke runs (defined in scriptmethods.cpp).
#pragma once

#include <cstdint>

#include "plugin/npapi.h"

class znTessaroNP;

enum : int {
    SCRIPT_METHOD_LAUNCH_GAME = 0,
    SCRIPT_METHOD_GET_CRASH_DUMP = 9,
    SCRIPT_METHOD_NOOP = 29,
    SCRIPT_METHOD_COUNT = 30,
    SCRIPT_METHOD_NONE = 30,  // what LookupMethod answers for an unknown name
};

using ScriptMethodHandler = void (znTessaroNP::*)(const NPVariant* args, uint32_t argCount, NPVariant* result);

struct ScriptMethodRow {
    const char* name;
    int number;
    ScriptMethodHandler handler;  // null for "GetCrashDump" and "NoOp"
};

// The thirty rows in number order, from "LaunchGameWithCmdBuffer" to "NoOp".
const ScriptMethodRow* ScriptMethodTable();
