/*
 * Runs an installation as a state machine stepped by repeated Update calls. Start launches the
 * manifest download; Update polls it, and ReadManifest then fills the files array and opens pass 1
 * through NextGroup. In each pass ComputeGroupWork marks what is missing, and Update fetches the
 * marked files one by one until NextGroup is due again. The state lies in files, groupPass and the
 * caller's fileIndex, which must come back unchanged on the next call. Stop comes last, as it
 * frees the files array after the cleanup has used it.
 */
#include "gamefiles/installation.h"
#include "gamefiles/textcopy.h"

#include <cstring>
#include <memory>
#include <set>

#include "gamefiles/filetransfer.h"
#include "gamefiles/gamepaths.h"
#include "gamefiles/manifest.h"
#include "gamefiles/progresslistener.h"

namespace {

// Counts the terminator, so a path may have up to 4096 characters.
const size_t PATH_BUFFER_SIZE = 4097;

// The installation error of a transfer status, for the manifest or for a game file.
int InstallError(int status, bool manifest) {
    switch (status) {
        case XFER_OK:
            return INSTALL_ERR_NONE;
        case XFER_NOT_FOUND:
            return manifest ? INSTALL_ERR_MANIFEST_NOT_FOUND : INSTALL_ERR_FILE_NOT_FOUND;
        case XFER_CANNOT_CREATE:
            return manifest ? INSTALL_ERR_MANIFEST_WRITE : INSTALL_ERR_FILE_CREATE;
        // Covers a checksum mismatch as well as a failed transfer.
        default:
            return manifest ? INSTALL_ERR_MANIFEST_DOWNLOAD : INSTALL_ERR_FILE_DOWNLOAD;
    }
}

// installRoot + "/" + dir (the root itself for an empty dir), and that + "/" + local; false
// when they would not fit the buffers.
bool EntryPaths(const std::string& root, const znManifestFile& entry, std::string* directory, std::string* file) {
    *directory = entry.dir && *entry.dir ? root + "/" + entry.dir : root;
    *file = *directory + "/" + entry.local;
    // Both texts are filled even when the result is false; ReserveListedPaths ignores the result
    // and uses the path anyway.
    return file->size() < PATH_BUFFER_SIZE;
}

std::string Lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A temporary name equal to a listed file would overwrite it or be renamed away with it (the
// temporary file of data.kpk is data.xfer): every listed path is reserved for the run, without
// regard to case as the cleanup walk compares names.
void ReserveListedPaths(znFileTransferManager* transfers, const std::string& root, const znManifestFile* files,
                        int count) {
    // Holds copies of the paths, so it does not depend on the files array. The lambda shares
    // ownership, so copies of the function use one set, which lives as long as the last of them.
    auto listed = std::make_shared<std::set<std::string>>();
    for (int i = 0; i < count; ++i) {
        std::string directory, path;
        EntryPaths(root, files[i], &directory, &path);
        listed->insert(Lowercase(path));
    }
    transfers->ReserveTempPaths([listed](const std::string& path) { return listed->count(Lowercase(path)) > 0; });
}

}  // namespace

znGameInstallationManager::znGameInstallationManager()
    : files(nullptr),
      fileCount(0),
      localManifestPath(nullptr),
      manifestBaseUrl(nullptr),
      fileUrlPrefix(nullptr),
      groupPass(0) {}

znGameInstallationManager::~znGameInstallationManager() {
    delete[] localManifestPath;
    delete[] manifestBaseUrl;
    delete[] fileUrlPrefix;
    ReleaseFiles();
}

void znGameInstallationManager::ReleaseFiles() {
    delete[] files;
    files = nullptr;
    fileCount = 0;
}

int znGameInstallationManager::Start(const char* developerRoot, const char* baseUrl, const char* urlPrefix,
                                     const char* manifestPath, const char* manifestName, ProgressListener* listener) {
    znFileTransferManager* transfers = znFileTransferManager::GetInstance();
    if (!transfers) return INSTALL_ERR_MANIFEST_DOWNLOAD;
    // ProgressCallback casts the client data back to ProgressListener*, so the pointer must have
    // exactly that type when it becomes void*.
    if (listener)
        transfers->BeginDownloads(ProgressCallback, static_cast<void*>(listener));
    else
        transfers->BeginDownloads(nullptr, nullptr);

    installRoot = GetBasePath(developerRoot);
    if (installRoot.empty()) return INSTALL_ERR_MANIFEST_WRITE;
    // The result is not checked: a missing root shows when StartDownload cannot create its file.
    MakeDirectoryPath(installRoot.c_str());
    MakeDirectoryPath(GetHomePath(developerRoot).c_str());

    delete[] manifestBaseUrl;
    manifestBaseUrl = CopyText(baseUrl ? baseUrl : "");
    delete[] fileUrlPrefix;
    fileUrlPrefix = CopyText(urlPrefix ? urlPrefix : "");

    const std::string local = installRoot + "/" + (manifestName ? manifestName : "");
    if (local.size() >= PATH_BUFFER_SIZE) return INSTALL_ERR_MANIFEST_WRITE;
    delete[] localManifestPath;
    // The zero fill supplies the terminator that memcpy leaves out; the length check above keeps
    // at least one byte for it.
    localManifestPath = new char[PATH_BUFFER_SIZE]();
    memcpy(localManifestPath, local.c_str(), local.size());

    // A cut URL would fetch another document.
    const std::string url = std::string(manifestBaseUrl) + (manifestPath ? manifestPath : "");
    if (url.size() > MANIFEST_URL_MAX) return INSTALL_ERR_MANIFEST_DOWNLOAD;

    if (listener) listener->OnFileStart(manifestName, 0);
    const int status = transfers->StartDownload(url.c_str(), localManifestPath, 0);
    return InstallError(status, true);
}

bool znGameInstallationManager::Update(ProgressListener* listener, int& fileIndex, int& error) {
    error = INSTALL_ERR_NONE;
    znFileTransferManager* transfers = znFileTransferManager::GetInstance();
    if (!transfers) {
        error = files ? INSTALL_ERR_FILE_DOWNLOAD : INSTALL_ERR_MANIFEST_DOWNLOAD;
        return false;
    }
    // A transfer is under way while files is null (the manifest) or fileIndex is not negative (a
    // game file). After NextGroup the index is -1, so there is nothing to poll and the search
    // below begins at entry 0.
    if (fileIndex >= 0 || !files) {
        int status = XFER_OK;
        if (transfers->PollDownload(&status)) return true;
        if (status != XFER_OK) {
            error = InstallError(status, files == nullptr);
            return false;
        }
    }
    if (!files) return ReadManifest(listener, fileIndex, error);

    if (fileIndex >= 0 && listener) listener->OnFileDone();
    for (++fileIndex; fileIndex < fileCount; ++fileIndex) {
        const znManifestFile& entry = files[fileIndex];
        // A finished download does not change status; moving the index on is what keeps a file
        // from being fetched twice in one pass.
        if (entry.status == 0 && entry.InGroup(groupPass)) break;
    }
    if (fileIndex >= fileCount) return NextGroup(listener, fileIndex, error);

    const znManifestFile& entry = files[fileIndex];
    std::string directory, path;
    if (!EntryPaths(installRoot, entry, &directory, &path)) {
        error = INSTALL_ERR_FILE_CREATE;
        return false;
    }
    if (listener) listener->OnFileStart(entry.local, static_cast<double>(entry.size));
    // Every level: a "dir" of several components is as valid as one of one.
    MakeDirectoryPath(directory.c_str());
    const int status = transfers->StartDownload(entry.url, path.c_str(), static_cast<uint32_t>(entry.chksum));
    if (status == XFER_OK) return true;
    error = InstallError(status, false);
    return false;
}

bool znGameInstallationManager::ReadManifest(ProgressListener* listener, int& fileIndex, int& error) {
    if (!localManifestPath) {
        error = INSTALL_ERR_MANIFEST_PARSE;
        return false;
    }
    int count = 0;
    unsigned char failed = 0;
    znManifestFile* parsed = ParseManifest(fileUrlPrefix, localManifestPath, &count, &failed);
    // Deleted whether or not parsing succeeded. With the path then null, a further call ends in a
    // parse error.
    DeleteFile(localManifestPath);
    delete[] localManifestPath;
    localManifestPath = nullptr;
    // files stays null here, so Stop runs no cleanup walk after a manifest that could not be read.
    if (failed || !parsed) {
        delete[] parsed;
        fileCount = 0;
        error = INSTALL_ERR_MANIFEST_PARSE;
        return false;
    }
    files = parsed;
    fileCount = count;
    // The listed paths are known only now and must be reserved before the first game file starts.
    if (znFileTransferManager* transfers = znFileTransferManager::GetInstance())
        ReserveListedPaths(transfers, installRoot, files, fileCount);
    return NextGroup(listener, fileIndex, error);
}

bool znGameInstallationManager::NextGroup(ProgressListener* listener, int& fileIndex, int& /*error*/) {
    // Passes run from 1 to 4. The call that finds 4 ends the run with error still at the 0 Update
    // gave it, which means success.
    if (groupPass > 3) return false;
    ++groupPass;
    fileIndex = -1;
    double bytes = 0;
    unsigned int count = 0;
    // Must follow the increment, since members are chosen by groupPass. The whole group is checked
    // within this call, checksums included.
    ComputeGroupWork(bytes, count);
    if (listener) listener->OnGroupProgress(groupPass, static_cast<int>(count), bytes);
    return true;
}

void znGameInstallationManager::ComputeGroupWork(double& bytes, unsigned int& fileCountOut) {
    bytes = 0;
    fileCountOut = 0;
    for (int i = 0; i < fileCount; ++i) {
        znManifestFile& entry = files[i];
        if (!entry.InGroup(groupPass)) continue;
        std::string directory, path;
        // 1 means installed and current, 0 to be fetched. A path that is too long also gets 0, so
        // Update reaches it and fails the run with INSTALL_ERR_FILE_CREATE instead of passing over
        // it.
        entry.status = EntryPaths(installRoot, entry, &directory, &path) && VerifyInstalledFile(path.c_str(), entry);
        if (entry.status == 0) {
            ++fileCountOut;
            bytes += static_cast<double>(entry.size);
        }
    }
}

void znGameInstallationManager::Stop(bool purge) {
    znFileTransferManager* transfers = znFileTransferManager::GetInstance();
    if (!transfers) return;
    // The transfer ends before the walk, so no download is still writing while files are deleted.
    transfers->EndDownloads();
    if (!files) return;
    if (purge && fileCount > 0) DeleteUnlistedFiles();
    ReleaseFiles();
}

void znGameInstallationManager::DeleteUnlistedFiles() {
    DeleteUnlistedFilesBelow(installRoot.c_str(), nullptr, files, fileCount);
}

int znGameInstallationManager::ProgressCallback(void* clientData, double /*downloadTotal*/, double downloaded,
                                                double /*uploadTotal*/, double /*uploaded*/) {
    // The client data is null when Start had no listener. The figure is libcurl's for the current
    // transfer, not a sum over the group.
    if (clientData) static_cast<ProgressListener*>(clientData)->OnProgress(downloaded);
    return 0;
}
