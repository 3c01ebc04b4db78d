/*
 * Translates between error numbers and what the page sees, using two constant tables indexed by
 * position. An installation error first goes through PageCodeOfInstallError to become a page code,
 * and GetErrorCodeMessage turns a page code into its text. Both functions accept any number and
 * fall back to a general error when it lies outside their table.
 */
#include "plugin/errorcodes.h"

namespace {

// Lookups go by row position and do not compare code, so a row in the wrong place would give the
// wrong text. A missing row would leave a null text at the end of the table.
struct ErrorCodeRow {
    int64_t code;
    const char* text;
};

// Row i holds code i.
const ErrorCodeRow ErrorCodeTable[PLUGIN_ERR_COUNT] = {
    {PLUGIN_ERR_NONE, ""},
    {PLUGIN_ERR_OUT_OF_MEMORY, "Skarvel has run out of memory. Please restart your browser and try again."},
    {PLUGIN_ERR_FAILURE, "Skarvel has experienced a failure. Please restart your browser and try again."},
    {PLUGIN_ERR_INSTANCE_RUNNING, "An instance of Skarvel is already running. Please close this web page."},
    {PLUGIN_ERR_ALREADY_RUNNING, "Unable to perform the requested operation. Skarvel is already running."},
    {PLUGIN_ERR_INSTALLATION, "Skarvel has experienced an installation error. Please try again."},
    {PLUGIN_ERR_MANIFEST_NOT_FOUND,
     "Skarvel is unable to find its file manifest on the remote server. Please try again later."},
    {PLUGIN_ERR_MANIFEST_PARSE, "Skarvel is unable to parse its file manifest. Please try again later."},
    {PLUGIN_ERR_MANIFEST_WRITE,
     "Skarvel is unable to write its local file manifest. Please close the web browser and try again."},
    {PLUGIN_ERR_MANIFEST_DOWNLOAD,
     "Skarvel has experienced an error downloading its file manifest. Please try again later."},
    {PLUGIN_ERR_FILE_CREATE,
     "Skarvel is unable to create a required game file. Please close the web browser and try again."},
    {PLUGIN_ERR_FILE_NOT_FOUND,
     "Skarvel is unable to find a required game file on the remote server. Please try again later."},
    {PLUGIN_ERR_FILE_DOWNLOAD,
     "Skarvel has experienced an error downloading a required game file. Please try again later."},
    {PLUGIN_ERR_NOT_RUNNING, "The operation can not be completed because Skarvel is not running."},
    {PLUGIN_ERR_CORE_ENTRYPOINT, "Skarvel core entrypoint missing."},
    {PLUGIN_ERR_CORE_EXTRACTION, "Skarvel core extraction failed."},
    {PLUGIN_ERR_GAME_THREAD, "Skarvel game thread failed to start."},
};

// Installation error i (INSTALL_ERR_NONE .. INSTALL_ERR_FILE_CREATE) reaches the page as entry i.
const int32_t InstallErrorPageCode[] = {
    PLUGIN_ERR_NONE,
    PLUGIN_ERR_MANIFEST_NOT_FOUND,  // INSTALL_ERR_MANIFEST_NOT_FOUND
    PLUGIN_ERR_MANIFEST_DOWNLOAD,   // INSTALL_ERR_MANIFEST_DOWNLOAD
    PLUGIN_ERR_MANIFEST_PARSE,      // INSTALL_ERR_MANIFEST_PARSE
    PLUGIN_ERR_MANIFEST_WRITE,      // INSTALL_ERR_MANIFEST_WRITE
    PLUGIN_ERR_FILE_NOT_FOUND,      // INSTALL_ERR_FILE_NOT_FOUND
    PLUGIN_ERR_FILE_DOWNLOAD,       // INSTALL_ERR_FILE_DOWNLOAD
    PLUGIN_ERR_FILE_CREATE,         // INSTALL_ERR_FILE_CREATE
};

}  // namespace

const char* GetErrorCodeMessage(int32_t code) {
    // As unsigned, -1 becomes 4294967295, so the single upper-bound test also catches negative
    // codes.
    const uint32_t index = static_cast<uint32_t>(code);
    return ErrorCodeTable[index < PLUGIN_ERR_COUNT ? index : static_cast<uint32_t>(PLUGIN_ERR_FAILURE)].text;
}

// The two numberings differ in order, hence the table: error 2 gives page code 9 and error 7 gives
// 10, while 8 or -1 falls back to 5. A new installation error needs its entry at its own index.
int32_t PageCodeOfInstallError(int32_t installError) {
    const uint32_t index = static_cast<uint32_t>(installError);
    constexpr uint32_t n = sizeof InstallErrorPageCode / sizeof InstallErrorPageCode[0];
    return index < n ? InstallErrorPageCode[index] : PLUGIN_ERR_INSTALLATION;
}
