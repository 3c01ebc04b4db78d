/*
 * Builds the paths below the user's home directory and does the checks, searches and deletions an
 * installation needs. The home directory gives the base path and that gives the home path; a
 * refusal at one step passes on as an empty string. RegularFileSize decides what counts as a
 * present file. Two recursive walks share DirectoryReader: one finds a file, the other deletes
 * what the manifest rules do not keep. No state is held between calls.
 */
#include "gamefiles/gamepaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gamefiles/checksum.h"
#include "gamefiles/manifest.h"

namespace {

const char HIDDEN_DIRECTORY[] = "/.skarvel";
const char DEFAULT_ROOT[] = "skarvel";

// Length leaves out the terminator: with 4095, a text of 4095 characters is copied as 4096 bytes
// and one of 4096 is refused.
bool CopyBounded(char* buffer, size_t length, const char* text) {
    const size_t size = strlen(text);
    if (size > length) {
        buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, text, size + 1);
    return true;
}

// Directory entries whose type the file system does not report are asked for with lstat,
// so that a symbolic link is never taken for a directory.
bool IsDirectoryEntry(const std::string& path, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Closes the directory on every way out of a walk. Next needs an open directory, so ask IsOpen
// first. An entry lasts until the following Next on the same reader; the walks open one reader per
// level, so recursion leaves the outer entry intact.
class DirectoryReader {
public:
    explicit DirectoryReader(const char* path) : dir_(opendir(path)) {}
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;
    ~DirectoryReader() {
        if (dir_) closedir(dir_);
    }
    bool IsOpen() const { return dir_ != nullptr; }
    const dirent* Next() { return readdir(dir_); }

private:
    DIR* dir_;
};

}  // namespace

bool GetUserHomeDirectory(char* buffer, size_t length) {
    const char* home = getenv("HOME");
    if (home && *home) return CopyBounded(buffer, length, home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fallback size. ERANGE means the record
    // did not fit, so the loop doubles the buffer and asks again.
    std::vector<char> scratch(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == ERANGE)
        scratch.resize(scratch.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir) {
        buffer[0] = '\0';
        return false;
    }
    // pw_dir points into scratch, so the text must be copied out before scratch is destroyed.
    return CopyBounded(buffer, length, found->pw_dir);
}

std::string GetBasePath(const char* developerRoot) {
    if (developerRoot && *developerRoot && !IsPlainFileName(developerRoot)) return std::string();
    char home[GAME_PATH_MAX + 1];
    if (!GetUserHomeDirectory(home, GAME_PATH_MAX)) return std::string();
    std::string path = std::string(home) + HIDDEN_DIRECTORY + "/" + (developerRoot ? developerRoot : DEFAULT_ROOT);
    if (path.size() > GAME_PATH_MAX) return std::string();
    return path;
}

std::string GetHomePath(const char* developerRoot) {
    std::string path = GetBasePath(developerRoot);
    if (path.empty()) return path;
    path += "/home";
    if (path.size() > GAME_PATH_MAX) return std::string();
    return path;
}

bool MakeDirectory(const char* path) { return mkdir(path, 0777) == 0; }

bool MakeDirectoryPath(const char* path) {
    const size_t size = strlen(path);
    if (size > GAME_PATH_MAX) return false;
    // Starts at 1 to step over a leading "/". For "/home/u/x" the scan stops at 5, so "/home" is
    // taken as given and the loop makes "/home/u", then "/home/u/x". An empty path has nothing to
    // make and counts as success.
    size_t at = 1;
    while (at < size && path[at] != '/' && path[at] != '\\') ++at;
    if (at >= size) return true;
    std::string prefix;
    for (;;) {
        const char* next = strchr(path + at + 1, '/');
        const size_t end = next ? static_cast<size_t>(next - path) : size;
        prefix.assign(path, end);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (!next) return true;
        at = end;
    }
}

bool DeleteFile(const char* path) { return unlink(path) == 0; }

off_t RegularFileSize(const char* path) {
    // Non-blocking: opening a FIFO must not wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    // Type and size come from the open descriptor, so both describe the same file even if the path
    // is replaced meanwhile.
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular ? info.st_size : -1;
}

bool IsReadableFile(const char* path) { return RegularFileSize(path) >= 0; }

bool HasDotDotComponent(const char* path) {
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        const size_t size = end ? static_cast<size_t>(end - p) : strlen(p);
        if (size == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

bool FindFileBelow(const char* directory, const char* name) {
    if (HasDotDotComponent(name)) return false;
    const size_t size = strlen(directory);
    if (size == 0) return false;
    // The directory's closing "/" is cut off, so name must bring its own: "/r/data/" and "/a.cfg"
    // give "/r/data/a.cfg".
    const std::string candidate = std::string(directory, size - 1) + name;
    if (candidate.size() > GAME_PATH_MAX) return false;
    if (IsReadableFile(candidate.c_str())) return true;
    DirectoryReader reader(directory);
    if (!reader.IsOpen()) return false;
    while (const dirent* entry = reader.Next()) {
        if (entry->d_name[0] == '.') continue;
        const std::string entryPath = std::string(directory) + entry->d_name;
        // An entry of exactly GAME_PATH_MAX characters would leave no room for the "/" added
        // below. Symbolic links are not entered, so a link to a parent cannot make the search run
        // in circles.
        if (entryPath.size() >= GAME_PATH_MAX || !IsDirectoryEntry(entryPath, entry)) continue;
        const std::string below = entryPath + "/";
        if (FindFileBelow(below.c_str(), name)) return true;
    }
    return false;
}

bool IsFilePresentBelowBase(const char* developerRoot, const char* name) {
    const std::string base = GetBasePath(developerRoot);
    if (base.empty()) return false;
    return FindFileBelow((base + "/").c_str(), name);
}

bool VerifyInstalledFile(const char* path, const znManifestFile& entry) {
    // A FIFO planted at a listed path would otherwise hold the worker thread, and through its
    // mutex the browser's; anything but a regular file is fetched again.
    const off_t size = RegularFileSize(path);
    if (size < 0) return false;
    if (entry.chksum == 0) return static_cast<uint64_t>(size) == entry.size;
    if (ComputePackageChecksum(path) == entry.chksum) return true;
    DeleteFile(path);
    return false;
}

bool KeepDuringCleanup(const char* relative, const char* name, const znManifestFile* files, int fileCount) {
    if (!relative) return true;
    const char* dot = strrchr(name, '.');
    if (!dot) return true;
    if (strcasecmp(dot, ".cfg") == 0 || strcasecmp(dot, ".log") == 0) return true;
    if (fileCount <= 0 || !files) return true;
    bool listed = false;
    for (int i = 0; i < fileCount; ++i) {
        const znManifestFile& entry = files[i];
        if (!entry.dir || strcasecmp(entry.dir, relative) != 0) continue;
        // The first entry that matches directory and name decides: with bit 0 of its flags clear,
        // even a listed file may be deleted.
        if (entry.local && strcasecmp(entry.local, name) == 0) return (entry.flags & 1) != 0;
        listed = true;
    }
    // Here listed speaks of the directory, not the file. If the only entry is "a.kpk" in "data",
    // then "b.kpk" is deleted from "data" but kept in "mods", which no entry names.
    return !listed;
}

void DeleteUnlistedFilesBelow(const char* path, const char* relative, const znManifestFile* files, int fileCount) {
    DirectoryReader reader(path);
    if (!reader.IsOpen()) return;
    while (const dirent* entry = reader.Next()) {
        const std::string entryPath = std::string(path) + "/" + entry->d_name;
        if (entryPath.size() > GAME_PATH_MAX) continue;
        if (IsDirectoryEntry(entryPath, entry)) {
            // Also skips "." and "..", which would otherwise make the walk repeat itself or climb
            // out of the installation.
            if (entry->d_name[0] == '.') continue;
            // Grows from null at the root to "data", then "data/maps", the form entry.dir is
            // compared with.
            const std::string below = relative ? std::string(relative) + "/" + entry->d_name : entry->d_name;
            DeleteUnlistedFilesBelow(entryPath.c_str(), below.c_str(), files, fileCount);
        } else if (!KeepDuringCleanup(relative, entry->d_name, files, fileCount)) {
            // A symbolic link comes here too, even one to a directory; unlink removes the link and
            // not its target.
            DeleteFile(entryPath.c_str());
        }
    }
}
