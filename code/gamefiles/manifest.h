// The file manifest: the JSON list of the game's files that the service publishes. The
// installation updater reads it with ParseManifest at the start of every download run and
// works from the records; the cleanup walk checks local files against them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// A manifest file larger than this is refused unread: it comes from the network, and its
// parsed form takes many times its size. Real manifests are a few hundred bytes per file.
constexpr int64_t MANIFEST_MAX_BYTES = int64_t{16} * 1024 * 1024;

class znManifestFile {
public:
    znManifestFile();
    // Deep copies of the texts, size, chksum and status; no group names.
    znManifestFile(const znManifestFile& other);
    znManifestFile& operator=(const znManifestFile& other);
    ~znManifestFile();

    void SetUrlFromSource(const char* prefix, const char* source);
    void SetUrl(const char* text);
    void SetDir(const char* text);
    void SetLocalName(const char* text);
    void AddGroup(const char* name);
    // Pass 3 holds every entry; any other pass, the entries in its group (case matters).
    bool InGroup(int pass) const;
    static const char* GroupName(int pass);

    char* url = nullptr;    // file URL prefix + "source"
    char* dir = nullptr;    // relative to the installation root
    char* local = nullptr;  // the file's name inside dir
    uint64_t size = 0;
    uint64_t chksum = 0;  // package checksum; 0: checked by size only
    int32_t flags = 3;    // bit 0: kept by the cleanup walk
    uint8_t status = 0;   // 1: installed and current; 0: fetch in this pass
    std::set<std::string> groups;
};

// The one rule for the paths a manifest may name; a manifest with any other is refused whole.
// "dir": empty for the installation root itself, or a relative path whose every component is
// a plain name. "local": a plain name. A plain name is not empty, not "." or "..", and holds no
// "/", backslash or NUL byte, so nothing the network sends leads a write or a deletion out of
// the installation root.
bool IsManifestDirectory(const std::string& dir);
bool IsManifestFileName(const std::string& name);

// Reads the manifest file at path. On success returns an array (array new) of count entries,
// with url = prefix + "source"; the caller releases it with delete[]. On any failure sets
// failed = 1, leaves count alone and returns null.
znManifestFile* ParseManifest(const char* prefix, const char* path, int* count, unsigned char* failed);
// The same over a manifest text already in memory.
znManifestFile* ParseManifestText(const char* prefix, const char* begin, const char* end, int* count,
                                  unsigned char* failed);
