// The plug-in's directories below the user's home directory and the small file operations
// around them. The script methods, the launcher and the installation updater build every
// path of theirs here; the updater also runs the installed-file check and the cleanup walk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

class znManifestFile;

// Every path holds at most this many characters (4096 bytes with the terminator).
const size_t GAME_PATH_MAX = 4095;

// Copies the user's home directory (HOME, or the password database's entry when HOME is
// unset or empty) into buffer, which holds length + 1 bytes. False, with buffer emptied,
// when there is none or it is longer than length characters: a cut path names another place.
bool GetUserHomeDirectory(char* buffer, size_t length);

// HOME + "/.skarvel/" + developer root (or "skarvel" when root is null). Each result is the
// caller's own. Empty when refused: the home directory is unknown, the path would exceed
// GAME_PATH_MAX, or the root is not a plain name (it holds "/" or is "." or "..").
std::string GetBasePath(const char* developerRoot);
// GetBasePath + "/home"; empty when refused.
std::string GetHomePath(const char* developerRoot);

// A name that stays inside its directory: not empty, no "/", neither "." nor "..", and no NUL
// byte (which would cut a page's or the manifest's text into another, shorter name).
inline bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
inline bool IsPlainFileName(const char* name) { return name && IsPlainFileName(std::string_view(name)); }
// Whether the "/"-separated path has a ".." component.
bool HasDotDotComponent(const char* path);

// One directory, mode 0777 less the umask; true only when this call created it.
bool MakeDirectory(const char* path);
// Every directory along the path but the first component, in order from the top; true when
// all exist afterwards. Stops at the first creation that fails other than with EEXIST.
bool MakeDirectoryPath(const char* path);
// Removes one file (never a directory); true on success.
bool DeleteFile(const char* path);
// A regular file (or a link to one) that can be opened for reading; a directory is none.
bool IsReadableFile(const char* path);
// The size of such a file, opened without waiting; -1 for anything else.
off_t RegularFileSize(const char* path);

// Depth-first: is directory-without-its-closing-"/" + name a readable file, or the same below any
// subdirectory whose name does not begin with "."? A name with a ".." component is not looked for.
bool FindFileBelow(const char* directory, const char* name);
bool IsFilePresentBelowBase(const char* developerRoot, const char* name);

// True when the file is installed and current: by size when the entry has no checksum,
// otherwise by package checksum, and a file with the wrong checksum is deleted.
bool VerifyInstalledFile(const char* path, const znManifestFile& entry);

// The keep rules of the cleanup walk for a file named name in the directory relative
// (relative to the installation root; null for the root itself), against the run's manifest.
bool KeepDuringCleanup(const char* relative, const char* name, const znManifestFile* files, int fileCount);
// The cleanup walk: deletes below path every file that KeepDuringCleanup does not keep.
// Directories whose names begin with "." are not entered; directories are never deleted.
void DeleteUnlistedFilesBelow(const char* path, const char* relative, const znManifestFile* files, int fileCount);
