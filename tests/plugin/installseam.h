// Drives the installation updater's stand-in for the worker-thread tests.
#pragma once

#include "gamefiles/installation.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

inline void SetInstallScript(int startResult, int updatesUntilEnd, int endError, int announcePasses = 0)
{
    auto& seam = znGameInstallationManager::Seam();
    std::lock_guard<std::mutex> hold(seam.lock);
    seam.startResult = startResult;
    seam.updatesUntilEnd = updatesUntilEnd;
    seam.endError = endError;
    seam.announcePasses = announcePasses;
    seam.calls.clear();
}

// A run already under way ends on its next update once it has had this many.
inline void SetInstallUpdatesUntilEnd(int updatesUntilEnd)
{
    auto& seam = znGameInstallationManager::Seam();
    std::lock_guard<std::mutex> hold(seam.lock);
    seam.updatesUntilEnd = updatesUntilEnd;
}

inline std::vector<std::string> InstallCalls()
{
    return znGameInstallationManager::Seam().Calls();
}

inline int CountOf(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.compare(0, prefix.size(), prefix) == 0;
    }));
}
