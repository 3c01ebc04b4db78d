// Temporary directories and a temporary HOME for tests, removed with everything in them, and small file helpers.
#pragma once

#include <functional>
#include <string>

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Points HOME at a fresh temporary directory for the object's life and restores it after.
class TempHome {
public:
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();
    const std::string& Path() const { return dir_.Path(); }

private:
    TempDir dir_;
    bool hadHome_ = false;
    std::string oldHome_;
};

// Writes content to path, creating the directories along it.
void WriteFile(const std::string& path, const std::string& content);
// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Runs call with a FIFO made at path; true when the call had to be freed by opening the FIFO's
// other end (it would have waited for ever for another process to open it). The FIFO stays.
bool WaitedForTheFifosOtherEnd(const std::string& path, const std::function<void()>& call);
