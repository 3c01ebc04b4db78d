/*
 * Checks how a JSON manifest becomes an array of znManifestFile entries, from text through
 * ParseManifestText and from a file through ParseManifest. Entry() writes a document with one
 * entry, and Parse() runs the parser and returns the array, the count and the failed flag
 * together. Success gives a non-null array even when there are no entries; failure gives null,
 * sets the flag to 1 and leaves the count alone. The tables pin which names, numbers and groups
 * are accepted and what they turn into.
 */
#include "gamefiles/manifest.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "packagefixture.h"
#include "plugin/jsonnumbers.h"

using namespace packagetest;

namespace {

struct Parsed {
    std::unique_ptr<znManifestFile[]> entries;
    // Starts at a value no parse could give, so a test can tell a count that was written from one
    // left alone.
    int count = -7;
    unsigned char failed = 0;
};

Parsed Parse(const std::string& text, const char* prefix = "http://files.test/") {
    Parsed p;
    // The array comes back as a raw pointer owned by the caller; the unique_ptr of array type
    // frees it with delete[].
    p.entries.reset(ParseManifestText(prefix, text.data(), text.data() + text.size(), &p.count, &p.failed));
    return p;
}

// The members are raw JSON text placed after the three required strings, so a case can give
// numbers, arrays or wrong types just as they would stand in a file. The comma is added only when
// there is something to follow it.
std::string Entry(const std::string& members) {
    return R"({"files": [{"source": "/s", "dir": "basekr", "local": "a.kpk")" +
           (members.empty() ? "" : ", " + members) + "}]}";
}

TEST(Manifest, DocumentsWithoutFilesSucceedEmpty) {
    // A root that is not an object, or a "files" that is not an array, counts as having no files
    // and is no error. The null check matters because callers tell success from failure by the
    // pointer, not by the count.
    for (const char* text : {"{}", R"({"files": []})", R"({"files": 5})", R"({"files": {}})", R"({"files": null})",
                             "[]", "\"text\"", "// comment\n{ /* c */ }"}) {
        const Parsed p = Parse(text);
        EXPECT_EQ(p.failed, 0) << text;
        EXPECT_NE(p.entries, nullptr) << text;
        EXPECT_EQ(p.count, 0) << text;
    }
}

TEST(Manifest, AnyBrokenEntryRefusesTheWholeManifest) {
    const std::string good = R"({"source": "/ok", "dir": "basekr", "local": "ok.kpk"})";
    const char* const broken[] = {
        "",
        "not json",
        R"({"files": [)",
        R"({"files": [5]})",
        R"({"files": [{"source": "/s", "dir": "basekr"}]})",
        R"({"files": [{"source": "/s", "local": "a"}]})",
        R"({"files": [{"dir": "d", "local": "a"}]})",
        R"({"files": [{"source": 1, "dir": "d", "local": "a"}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "size": -1}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "size": 4294967296}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "size": "12"}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "size": 1e300}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "chksum": -5}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "chksum": [1]}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "size": 1.2.3}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "size": 1e}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a", "groups": ["zn_minset", 3]}]})",
        // Names that would lead a path out of the installation root.
        R"({"files": [{"source": "/s", "dir": "../outside", "local": "a"}]})",
        R"({"files": [{"source": "/s", "dir": "basekr/../../x", "local": "a"}]})",
        R"({"files": [{"source": "/s", "dir": "/etc", "local": "a"}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": ".."}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "sub/a"}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": ""}]})",
        R"({"files": [{"source": "/s", "dir": "d", "local": "a\u0000b"}]})",
    };
    for (const char* tail : broken) {
        // A good entry first: nothing of it may come back either.
        std::string text = tail;
        // Only texts with an object in the array get the good entry. For {"files": [{"dir": ...
        // the insertion point is just behind the bracket, giving [good, {broken}]; {"files": [5]}
        // has no "[{" and is parsed as it stands.
        const size_t open = text.find("[{");
        if (open != std::string::npos) {
            text.insert(open + 1, good + ", ");
        }
        const Parsed p = Parse(text);
        EXPECT_EQ(p.failed, 1) << text;
        EXPECT_EQ(p.entries, nullptr) << text;
        EXPECT_EQ(p.count, -7) << "count untouched: " << text;
    }
}

// The one rule for the names a manifest gives: what it refuses never reaches the updater.
TEST(Manifest, PathsStayBelowTheInstallationRoot) {
    struct Case {
        std::string dir, local;
        bool accepted;
    } cases[] = {
        {"", "root.kpk", true},  // the installation root itself
        {"basekr", "data01.kpk", true},
        {"basekr/maps/x", "a b.bin", true},
        {"basekr", "..kpk", true},
        {"basekr", ".hidden", true},
        {"...", "README", true},
        {"/etc", "a", false},
        {"/", "a", false},
        {"..", "a", false},
        {"basekr/..", "a", false},
        {"basekr/../../x", "a", false},
        {".", "a", false},
        {"./basekr", "a", false},
        {"basekr/.", "a", false},
        {"basekr//maps", "a", false},
        {"basekr/", "a", false},
        {"basekr\\maps", "a", false},
        {std::string("basekr\0x", 8), "a", false},
        {"basekr", "", false},
        {"basekr", ".", false},
        {"basekr", "..", false},
        {"basekr", "sub/a", false},
        {"basekr", "..\\a", false},
        {"basekr", std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        const std::string trace = "dir \"" + c.dir + "\", local \"" + c.local + "\"";
        // The two name checks are called directly and the parser is run on the same pair below, so
        // the predicates and the parser cannot drift apart unnoticed.
        EXPECT_EQ(IsManifestDirectory(c.dir) && IsManifestFileName(c.local), c.accepted) << trace;
        Json::Value entry;
        entry["source"] = "/s";
        entry["dir"] = c.dir;
        entry["local"] = c.local;
        Json::Value root;
        root["files"].append(entry);
        // Building the document as a Json::Value leaves the escaping of backslashes and NUL bytes
        // to the writer.
        const Parsed p = Parse(JsonWriteCompact(root));
        EXPECT_EQ(p.entries != nullptr, c.accepted) << trace;
        // The pointer is tested again because the EXPECT above does not stop the test, and a
        // wrongly refused case would otherwise index null.
        if (c.accepted && p.entries) {
            EXPECT_STREQ(p.entries[0].dir, c.dir.c_str()) << trace;
        }
    }
}

TEST(Manifest, SizesAndChecksumsReadAsUnsigned32) {
    struct Case {
        std::string members;
        uint64_t size;
        uint64_t chksum;
    } cases[] = {
        {"", 0, 0},
        {R"("size": 12, "chksum": 3550352796)", 12, 3550352796u},
        {R"("size": 12.9)", 12, 0},
        {R"("size": 4294967295, "chksum": 4294967295)", 4294967295u, 4294967295u},
        {R"("size": 1e3, "chksum": 0)", 1000, 0},
        {R"("size": true, "chksum": false)", 1, 0},
        {R"("size": null, "chksum": null)", 0, 0},
        {R"("size": 0.5)", 0, 0},
    };
    // Fractions are cut, not rounded: 12.9 reads as 12 and 0.5 as 0. An exponent is applied first,
    // so 1e3 is 1000; true counts as 1, while false, null and an absent member give 0.
    for (const Case& c : cases) {
        const Parsed p = Parse(Entry(c.members));
        ASSERT_EQ(p.failed, 0) << c.members;
        ASSERT_EQ(p.count, 1);
        EXPECT_EQ(p.entries[0].size, c.size) << c.members;
        EXPECT_EQ(p.entries[0].chksum, c.chksum) << c.members;
        // The flags start at 3 and the status at 0 whatever the entry says about sizes.
        EXPECT_EQ(p.entries[0].flags, 3);
        EXPECT_EQ(p.entries[0].status, 0);
    }
}

TEST(Manifest, RealsReadTheSameWhateverTheLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The text is copied at once, because the string setlocale returns may be overwritten by the
    // next setlocale call.
    const std::string saved = old ? old : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale";
    }
    // In this locale the decimal separator is a comma, so a conversion that followed it would stop
    // at the point. The size would hide that, since 12.9 is cut to 12 anyway; the checksum shows
    // it, as 7.5e2 would give 7 and not 750.
    const Parsed p = Parse(Entry(R"("size": 12.9, "chksum": 7.5e2)"));
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // German locale to the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(p.failed, 0);
    EXPECT_EQ(p.entries[0].size, 12u);
    EXPECT_EQ(p.entries[0].chksum, 750u);
}

TEST(Manifest, GroupsAndPasses) {
    // Passes 1, 2 and 3 stand for zn_minset, zn_baseset and zn_content. Pass 3 takes an entry with
    // any groups or none; the others need their own name in the list, in the same case. A repeated
    // name is stored once, and a string in place of the array is ignored.
    struct Case {
        std::string groups;
        std::vector<bool> inPass;  // passes 1 to 4
        size_t distinct;
    } cases[] = {
        {R"("groups": ["zn_minset", "zn_minset"])", {true, false, true, false}, 1},
        {R"("groups": "zn_minset")", {false, false, true, false}, 0},
        {R"("groups": ["ZN_MINSET"])", {false, false, true, false}, 1},
        {R"("groups": ["zn_baseset", "zn_nogroup", "other"])", {false, true, true, true}, 3},
        {R"("groups": [])", {false, false, true, false}, 0},
        {"", {false, false, true, false}, 0},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(Entry(c.groups));
        ASSERT_EQ(p.failed, 0) << c.groups;
        const znManifestFile& e = p.entries[0];
        EXPECT_EQ(e.groups.size(), c.distinct) << c.groups;
        for (int pass = 1; pass <= 4; ++pass) {
            // Passes count from 1 and the vector from 0, hence the shift by one.
            EXPECT_EQ(e.InGroup(pass), c.inPass[pass - 1]) << c.groups << " pass " << pass;
        }
        EXPECT_EQ(e.InGroup(9), c.inPass[3]) << "any other pass is zn_nogroup";
    }
    // Indexed by pass number: 0 and 4 lie outside the three named passes and fall back to
    // zn_nogroup, as -1 does below.
    const char* names[] = {"zn_nogroup", "zn_minset", "zn_baseset", "zn_content", "zn_nogroup"};
    for (int pass = 0; pass <= 4; ++pass) {
        EXPECT_STREQ(znManifestFile::GroupName(pass), names[pass]);
    }
    EXPECT_STREQ(znManifestFile::GroupName(-1), "zn_nogroup");
}

TEST(Manifest, UrlIsPrefixAndSourceJoinedAsTheyAre) {
    // A slash is neither added nor dropped at the joint, so whoever supplies the prefix and the
    // source must agree on which of them carries it.
    struct Case {
        const char* prefix;
        const char* source;
        const char* url;
    } cases[] = {
        {"http://h.test/", "/game/a.kpk", "http://h.test//game/a.kpk"},
        {"http://h.test", "game/a.kpk", "http://h.testgame/a.kpk"},
        {"http://h.test", "/game/a.kpk", "http://h.test/game/a.kpk"},
        {"", "x", "x"},
    };
    for (const Case& c : cases) {
        const Parsed p =
            Parse(R"({"files": [{"source": ")" + std::string(c.source) + R"(", "dir": "basekr", "local": "a.kpk"}]})",
                  c.prefix);
        ASSERT_EQ(p.failed, 0);
        EXPECT_STREQ(p.entries[0].url, c.url);
    }
}

TEST(Manifest, EntriesKeepTheirOrderAndFields) {
    // Unknown members at the top and inside an entry are skipped without failing the parse. The
    // second and third entries show that size, chksum and groups may be left out.
    const Parsed p = Parse(R"({"version": 3, "files": [
        {"source": "/game/basekr/bin.kpk", "dir": "basekr", "local": "bin.kpk", "size": 100,
         "chksum": 42, "groups": ["zn_minset"], "unknown": {"x": 1}},
        {"source": "/game/basekr/maps/m.kpk", "dir": "basekr/maps", "local": "m.kpk"},
        {"source": "/game/readme.txt", "dir": "", "local": "readme.txt"}]})");
    ASSERT_EQ(p.failed, 0);
    ASSERT_EQ(p.count, 3);
    EXPECT_STREQ(p.entries[0].url, "http://files.test//game/basekr/bin.kpk");
    EXPECT_STREQ(p.entries[0].dir, "basekr");
    EXPECT_STREQ(p.entries[0].local, "bin.kpk");
    EXPECT_STREQ(p.entries[1].dir, "basekr/maps");
    EXPECT_STREQ(p.entries[2].dir, "");
    EXPECT_STREQ(p.entries[2].local, "readme.txt");
}

TEST(Manifest, CopiesAreDeepAndCarryNoGroups) {
    const Parsed p = Parse(Entry(R"("size": 5, "chksum": 6, "groups": ["zn_minset"])"));
    ASSERT_EQ(p.failed, 0);
    // Parsing leaves the status at 0, so it is changed here to prove that the copy takes the
    // current value and not the default.
    p.entries[0].status = 1;
    const znManifestFile copy(p.entries[0]);
    // Compares the addresses, while the next line compares the text: the copy must hold strings of
    // its own, or destroying both entries would free the same memory twice.
    EXPECT_NE(copy.url, p.entries[0].url);
    EXPECT_STREQ(copy.url, p.entries[0].url);
    EXPECT_STREQ(copy.dir, "basekr");
    EXPECT_STREQ(copy.local, "a.kpk");
    EXPECT_EQ(copy.size, 5u);
    EXPECT_EQ(copy.chksum, 6u);
    EXPECT_EQ(copy.status, 1);
    EXPECT_TRUE(copy.groups.empty());
    // A default entry has null strings. Copying it must keep the null and not try to measure or
    // duplicate it.
    const znManifestFile empty;
    const znManifestFile emptyCopy(empty);
    EXPECT_EQ(emptyCopy.url, nullptr);
    EXPECT_EQ(emptyCopy.flags, 3);
}

TEST(Manifest, ReadsTheFileWholeAndRefusesWhatItCannotRead) {
    PackageDir dir;
    int count = -7;
    unsigned char failed = 0;
    std::unique_ptr<znManifestFile[]> none(ParseManifest("p", dir.Path("missing.json").c_str(), &count, &failed));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(failed, 1);

    WriteBytes(dir.Path("manifest.json"), ToBytes(Entry(R"("size": 3)")));
    // The flag is cleared before each further call, so that a 1 found afterwards was set by that
    // call and not left from the one before.
    failed = 0;
    std::unique_ptr<znManifestFile[]> one(ParseManifest("p", dir.Path("manifest.json").c_str(), &count, &failed));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(one[0].url, "p/s");

    WriteBytes(dir.Path("empty.json"), {});
    failed = 0;
    EXPECT_EQ(std::unique_ptr<znManifestFile[]>(ParseManifest("p", dir.Path("empty.json").c_str(), &count, &failed)),
              nullptr);
    EXPECT_EQ(failed, 1);

    // Beyond the size limit the file is not even read.
    WriteBytes(dir.Path("huge.json"), ToBytes("{}"));
    // Extends the file to one byte past the limit. It still begins with a valid document, so the
    // refusal tests the size and not a missing file.
    ASSERT_EQ(truncate(dir.Path("huge.json").c_str(), MANIFEST_MAX_BYTES + 1), 0);
    failed = 0;
    EXPECT_EQ(std::unique_ptr<znManifestFile[]>(ParseManifest("p", dir.Path("huge.json").c_str(), &count, &failed)),
              nullptr);
    EXPECT_EQ(failed, 1);
    // Still the 1 from the good manifest: neither the empty nor the oversized file wrote to it.
    EXPECT_EQ(count, 1);
}

}  // namespace
