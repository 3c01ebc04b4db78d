// Page error codes: the Int32 answers of the script methods and the argument of
// "OnDownloadError", with the texts "GetErrorCodeString" hands the page.
#pragma once

#include <cstdint>

enum : int32_t {
    PLUGIN_ERR_NONE = 0,
    PLUGIN_ERR_OUT_OF_MEMORY = 1,
    PLUGIN_ERR_FAILURE = 2,
    PLUGIN_ERR_INSTANCE_RUNNING = 3,  // also: the instance is inactive
    PLUGIN_ERR_ALREADY_RUNNING = 4,
    PLUGIN_ERR_INSTALLATION = 5,
    PLUGIN_ERR_MANIFEST_NOT_FOUND = 6,
    PLUGIN_ERR_MANIFEST_PARSE = 7,
    PLUGIN_ERR_MANIFEST_WRITE = 8,
    PLUGIN_ERR_MANIFEST_DOWNLOAD = 9,
    PLUGIN_ERR_FILE_CREATE = 10,
    PLUGIN_ERR_FILE_NOT_FOUND = 11,
    PLUGIN_ERR_FILE_DOWNLOAD = 12,
    PLUGIN_ERR_NOT_RUNNING = 13,
    PLUGIN_ERR_CORE_ENTRYPOINT = 14,
    PLUGIN_ERR_CORE_EXTRACTION = 15,
    PLUGIN_ERR_GAME_THREAD = 16,
};

constexpr int32_t PLUGIN_ERR_COUNT = 17;

// The text of a code; any code outside 0..16 (negative ones too) gives the text of
// PLUGIN_ERR_FAILURE. Never null, never to be freed.
const char* GetErrorCodeMessage(int32_t code);

// The page code a download run's installation error reaches the page with:
// 0 for INSTALL_ERR_NONE (no event), 5 for any error above 7.
int32_t PageCodeOfInstallError(int32_t installError);
