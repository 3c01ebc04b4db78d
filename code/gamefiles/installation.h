// znGameInstallationManager: the process-wide installation updater of one download run. The
// worker thread creates it, calls Start once, Update on every pass until it returns false,
// then Stop, and destroys it. It fetches the manifest, works through the four download groups
// one file at a time over the transfer manager, and at the end deletes unlisted files.
#pragma once

#include <cstdint>
#include <string>

#include "gamefiles/processinstance.h"

class ProgressListener;
class znManifestFile;

// The outcome of a run; the worker thread posts its page code with "OnDownloadError".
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

// The manifest URL (base URL + path) holds at most this many characters.
const size_t MANIFEST_URL_MAX = 255;

// CreateInstance, DestroyInstance and GetInstance reach the one instance of a download run.
class znGameInstallationManager : public znProcessInstance<znGameInstallationManager> {
public:
    virtual ~znGameInstallationManager();

    // Starts the manifest transfer on the process-wide transfer manager. An installation error:
    // 0, INSTALL_ERR_MANIFEST_WRITE (its temporary file cannot be made, or the installation
    // root is refused) or INSTALL_ERR_MANIFEST_DOWNLOAD (no transfer manager, or a manifest
    // URL longer than MANIFEST_URL_MAX, which is refused rather than cut).
    int Start(const char* developerRoot, const char* manifestBaseUrl, const char* fileUrlPrefix,
              const char* manifestPath, const char* manifestName, ProgressListener* listener);
    // One step per worker pass: at most one poll or one transfer started. True while the run
    // goes on; false when it is complete (error 0) or has failed (error set).
    bool Update(ProgressListener* listener, int& fileIndex, int& error);
    // Announces the next pass; false when all four are done.
    bool NextGroup(ProgressListener* listener, int& fileIndex, int& error);
    // Checks every member of the current pass (a package with the wrong checksum is deleted)
    // and sums what must be fetched.
    void ComputeGroupWork(double& bytes, unsigned int& fileCountOut);
    // Ends the current transfer; with purge and a parsed manifest, runs the cleanup walk.
    void Stop(bool purge);
    void DeleteUnlistedFiles();

    // libcurl's progress function of the run; the client data is the run's ProgressListener.
    static int ProgressCallback(void* clientData, double downloadTotal, double downloaded, double uploadTotal,
                                double uploaded);

    // What the run holds, for its owner and its tests.
    int GroupPass() const { return groupPass; }
    int FileCount() const { return fileCount; }
    const znManifestFile* Files() const { return files; }
    const std::string& InstallRoot() const { return installRoot; }

private:
    friend class znProcessInstance<znGameInstallationManager>;
    znGameInstallationManager();
    znGameInstallationManager(const znGameInstallationManager&) = delete;
    znGameInstallationManager& operator=(const znGameInstallationManager&) = delete;

    // The manifest transfer has ended well: read it and start pass 1.
    bool ReadManifest(ProgressListener* listener, int& fileIndex, int& error);
    void ReleaseFiles();

    znManifestFile* files;
    int32_t fileCount;
    std::string installRoot;
    char* localManifestPath;
    char* manifestBaseUrl;
    char* fileUrlPrefix;
    int32_t groupPass;
};
