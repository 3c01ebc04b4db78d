/*
 * Turns the JSON text of a file manifest into an array of records in two passes: the first checks
 * the form of every entry, the second builds the records. ParseManifest loads the file into memory
 * and hands its bytes to ParseManifestText, which does the rest. The second pass ignores the
 * results of the number reader and takes texts without testing their type, so a field it uses must
 * have been tested in the first. Each record owns its three texts as heap copies, which the
 * setters replace and the destructor frees.
 */
#include "gamefiles/manifest.h"
#include "gamefiles/gamepaths.h"
#include "gamefiles/textcopy.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "plugin/jsonnumbers.h"

namespace {

// "size" and "chksum": missing, null, a boolean, or a number from 0 to 4294967295 (reals cut).
bool ReadUnsigned32(const Json::Value& entry, const char* key, uint64_t* out) {
    const Json::Value& v = entry[key];
    if (v.isNull()) {
        *out = 0;
        return true;
    }
    if (v.isBool()) {
        *out = v.asBool() ? 1 : 0;
        return true;
    }
    // JsonCpp also counts a whole real such as 5.0 as an integer, so it is settled here. A
    // negative number or one above 4294967295 is refused without reaching the branch for reals.
    if (v.isInt64() || v.isUInt64()) {
        if (v.isUInt64() && v.asUInt64() <= 0xFFFFFFFFu) {
            *out = v.asUInt64();
            return true;
        }
        return false;
    }
    if (v.isDouble()) {
        // Reals with a fraction or beyond the 64-bit range get here: 7.9 is cut to 7, -0.5 to
        // zero, and 1e30 is refused. The range test comes before the cast because converting an
        // out-of-range double to an integer is undefined.
        const double whole = std::trunc(v.asDouble());
        if (whole >= 0.0 && whole <= 4294967295.0) {
            *out = static_cast<uint64_t>(whole);
            return true;
        }
    }
    return false;
}

bool IsWellFormedEntry(const Json::Value& entry) {
    if (!entry.isObject()) {
        return false;
    }
    // Looking up a missing key in a const object gives a null value, so an absent text fails the
    // string tests below instead of raising an error.
    const Json::Value& source = entry["source"];
    const Json::Value& dir = entry["dir"];
    const Json::Value& local = entry["local"];
    if (!source.isString() || !dir.isString() || !local.isString()) {
        return false;
    }
    // The texts are later taken as C strings, which end at the first NUL. Refusing a NUL here
    // keeps the text that was checked the same as the text that is used.
    if (source.asString().find('\0') != std::string::npos || !IsManifestDirectory(dir.asString()) ||
        !IsManifestFileName(local.asString())) {
        return false;
    }
    uint64_t ignored;
    if (!ReadUnsigned32(entry, "size", &ignored) || !ReadUnsigned32(entry, "chksum", &ignored)) {
        return false;
    }
    const Json::Value& groups = entry["groups"];
    // A missing "groups", or one that is not an array, is accepted and leaves the entry without
    // groups; the building pass applies the same test.
    if (groups.isArray()) {
        for (const Json::Value& group : groups) {
            if (!group.isString()) {
                return false;
            }
        }
    }
    return true;
}

// The result refers into root, so root must outlive it. The object test comes first because
// JsonCpp does not allow a lookup by key in an array or a plain value.
const Json::Value& FilesOf(const Json::Value& root) {
    static const Json::Value none;
    return root.isObject() ? root["files"] : none;
}

}  // namespace

// A manifest also refuses backslashes: the service's files are named the same on every platform.
bool IsManifestFileName(const std::string& name) {
    return IsPlainFileName(name) && name.find('\\') == std::string::npos;
}

// Tests each piece between slashes as a file name. For "a/b" these are "a" and "b"; for "a/" they
// are "a" and the empty text after the slash, so leading, doubled and trailing slashes all put an
// empty piece to the test.
bool IsManifestDirectory(const std::string& dir) {
    if (dir.empty()) return true;
    for (size_t start = 0;;) {
        const size_t end = dir.find('/', start);
        if (!IsManifestFileName(dir.substr(start, end == std::string::npos ? std::string::npos : end - start)))
            return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

znManifestFile::znManifestFile() = default;

// The member initialisers have already set the three texts to null, so the assignment has valid
// fields to free and replace.
znManifestFile::znManifestFile(const znManifestFile& other) { *this = other; }

// Group names and flags stay as the target has them: a fresh copy has no groups and flags 3.
znManifestFile& znManifestFile::operator=(const znManifestFile& other) {
    if (this != &other) {
        SetUrl(other.url);
        SetDir(other.dir);
        SetLocalName(other.local);
        size = other.size;
        chksum = other.chksum;
        status = other.status;
    }
    return *this;
}

znManifestFile::~znManifestFile() {
    delete[] url;
    delete[] dir;
    delete[] local;
}

void znManifestFile::SetUrlFromSource(const char* prefix, const char* source) {
    ReplaceText(url, (std::string(prefix ? prefix : "") + (source ? source : "")).c_str());
}

void znManifestFile::SetUrl(const char* text) { ReplaceText(url, text); }

void znManifestFile::SetDir(const char* text) { ReplaceText(dir, text); }

void znManifestFile::SetLocalName(const char* text) { ReplaceText(local, text); }

void znManifestFile::AddGroup(const char* name) { groups.insert(name); }

bool znManifestFile::InGroup(int pass) const { return pass == 3 || groups.count(GroupName(pass)) > 0; }

const char* znManifestFile::GroupName(int pass) {
    switch (pass) {
        case 1:
            return "zn_minset";
        case 2:
            return "zn_baseset";
        case 3:
            return "zn_content";
        default:
            return "zn_nogroup";
    }
}

znManifestFile* ParseManifestText(const char* prefix, const char* begin, const char* end, int* count,
                                  unsigned char* failed) {
    Json::Value root;
    if (!JsonRead(begin, end, root)) {
        *failed = 1;
        return nullptr;
    }
    // The whole form is checked before anything is built: no entry of a refused manifest is used.
    const Json::Value& files = FilesOf(root);
    const bool listed = files.isArray();
    if (listed) {
        for (const Json::Value& entry : files) {
            if (!IsWellFormedEntry(entry)) {
                *failed = 1;
                return nullptr;
            }
        }
    }
    const int n = listed ? static_cast<int>(files.size()) : 0;
    // For an empty list this is still a non-null array of length zero, so callers can tell a
    // manifest without files from a failure, and must release it as well.
    znManifestFile* entries = new (std::nothrow) znManifestFile[n];
    if (!entries) {
        *failed = 1;
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        const Json::Value& e = files[i];
        znManifestFile& entry = entries[i];
        entry.SetUrlFromSource(prefix, e["source"].asCString());
        entry.SetDir(e["dir"].asCString());
        entry.SetLocalName(e["local"].asCString());
        ReadUnsigned32(e, "size", &entry.size);
        ReadUnsigned32(e, "chksum", &entry.chksum);
        const Json::Value& groups = e["groups"];
        if (groups.isArray()) {
            for (const Json::Value& group : groups) {
                entry.AddGroup(group.asCString());
            }
        }
    }
    *count = n;
    return entries;
}

znManifestFile* ParseManifest(const char* prefix, const char* path, int* count, unsigned char* failed) {
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    // The deleter closes the file on every return below; it is not called for the null of a failed
    // open.
    std::unique_ptr<FILE, Closer> file(std::fopen(path, "rb"));
    if (!file) {
        *failed = 1;
        return nullptr;
    }
    int64_t length = -1;
    if (fseeko(file.get(), 0, SEEK_END) == 0) {
        length = ftello(file.get());
    }
    // The length is checked before the buffer is allocated. Exactly MANIFEST_MAX_BYTES still
    // passes, and the seek back to the start is needed for the read below.
    if (length < 0 || length > MANIFEST_MAX_BYTES || fseeko(file.get(), 0, SEEK_SET) != 0) {
        *failed = 1;
        return nullptr;
    }
    // The text gets no terminator; the parser is given its end explicitly.
    std::vector<char> text(static_cast<size_t>(length));
    if (std::fread(text.data(), 1, text.size(), file.get()) != text.size()) {
        *failed = 1;
        return nullptr;
    }
    return ParseManifestText(prefix, text.data(), text.data() + text.size(), count, failed);
}
