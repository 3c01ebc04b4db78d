// znGameInstallationManager: the process-wide installation updater of one download
// run. The worker thread creates it, calls Start once, Update on every pass until it
// returns false, then Stop, and destroys it.
//
// SEAM: the updater itself comes with its own change. Until then Start, Update and
// Stop follow a script that tests set (Seam()), and every call is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class ProgressListener;

enum {
    INSTALL_ERR_NONE = 0,
    INSTALL_ERR_MANIFEST_NOT_FOUND = 1,
    INSTALL_ERR_MANIFEST_DOWNLOAD = 2,
    INSTALL_ERR_MANIFEST_PARSE = 3,
    INSTALL_ERR_MANIFEST_WRITE = 4,
    INSTALL_ERR_FILE_NOT_FOUND = 5,
    INSTALL_ERR_FILE_DOWNLOAD = 6,
    INSTALL_ERR_FILE_CREATE = 7,
};

class znGameInstallationManager {
public:
    // Creates the process-wide instance when there is none.
    static void CreateInstance();
    // Deletes the instance when there is one and clears it.
    static void DestroyInstance();
    static znGameInstallationManager* GetInstance();

    virtual ~znGameInstallationManager() = default;

    // An installation error code: 0 or INSTALL_ERR_MANIFEST_WRITE.
    int Start(const char* developerRoot, const char* manifestBaseUrl, const char* fileUrlPrefix,
              const char* manifestPath, const char* manifestName, ProgressListener* listener);
    // True while the run goes on; false when it is complete (error 0) or has failed.
    bool Update(ProgressListener* listener, int& fileIndex, int& error);
    void Stop(bool purge);

    // SEAM: what the stand-in does, and what it was asked.
    struct SeamScript {
        std::mutex lock;
        int startResult = INSTALL_ERR_NONE;
        int updatesUntilEnd = 1;  // Update returns false on this call of a run
        int endError = INSTALL_ERR_NONE;
        int announcePasses = 0;   // the first Updates announce groups 1..announcePasses
        std::vector<std::string> calls;
        void Record(const std::string& call);
        std::vector<std::string> Calls();
    };
    static SeamScript& Seam();

private:
    znGameInstallationManager() = default;

    int updates = 0;
    std::string manifestBaseUrl;
};
