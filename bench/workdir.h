// Where a benchmark writes its files: the directory its command line names (created when
// missing, kept afterwards), or a fresh one under TMPDIR (default /tmp) that goes again with
// this object.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class BenchWorkDir {
public:
    explicit BenchWorkDir(const std::string& given) {
        if (!given.empty()) {
            std::filesystem::create_directories(given);
            path_ = given;
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/skarvel-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return;
        }
        path_ = pattern;
        temporary_ = true;
    }
    ~BenchWorkDir() { Remove(); }
    BenchWorkDir(const BenchWorkDir&) = delete;
    BenchWorkDir& operator=(const BenchWorkDir&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // Frees the space before the figures are printed; a directory the caller named stays.
    void Remove() {
        if (temporary_) std::filesystem::remove_all(path_);
        temporary_ = false;
    }

private:
    std::string path_;
    bool temporary_ = false;
};
