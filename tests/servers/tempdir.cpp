/*
 * Gives the tests temporary folders, a HOME of their own, small file helpers and a probe for calls
 * that block on a FIFO. A folder lives as long as its TempDir; TempHome points HOME at one and
 * restores the old value at its end. HOME belongs to the whole process, so nested TempHome objects
 * must end in reverse order.
 */
#include "tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "skarvel-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
    // terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
    // A server's workers may run as another user; they must reach the files below.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests take permissions away; give them back so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Runs before the iterator steps into the directory. Symlinks are left out because chmod
        // would follow them to a target outside the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

TempHome::TempHome() {
    if (const char* home = getenv("HOME")) {
        hadHome_ = true;
        oldHome_ = home;
    }
    setenv("HOME", dir_.Path().c_str(), 1);
}

TempHome::~TempHome() {
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
}

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

// Tells whether call was still blocked after five seconds. If it returns sooner, the rescuer
// leaves without touching the FIFO and the result is false.
bool WaitedForTheFifosOtherEnd(const std::string& path, const std::function<void()>& call) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false, freed = false;
    std::thread rescuer([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (changed.wait_for(hold, std::chrono::seconds(5), [&] { return returned; })) return;
        // Both ends, whichever the call waits for; kept open until it returns (no SIGPIPE).
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        // Opened after the reader: a non-blocking open for writing fails while the FIFO has no
        // reader.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        freed = true;
        // Waiting releases the mutex, which the main thread needs to set returned.
        changed.wait(hold, [&] { return returned; });
        if (writer >= 0) close(writer);
        if (reader >= 0) close(reader);
    });
    call();
    {
        std::lock_guard<std::mutex> hold(lock);
        returned = true;
    }
    changed.notify_all();
    rescuer.join();
    return freed;
}
