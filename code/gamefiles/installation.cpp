#include "gamefiles/installation.h"

#include "gamefiles/progresslistener.h"

namespace {
znGameInstallationManager* instance = nullptr;
}

void znGameInstallationManager::CreateInstance()
{
    Seam().Record(instance ? "CreateInstance while one exists" : "CreateInstance");
    if (!instance)
        instance = new znGameInstallationManager();
}

void znGameInstallationManager::DestroyInstance()
{
    Seam().Record("DestroyInstance");
    delete instance;
    instance = nullptr;
}

znGameInstallationManager* znGameInstallationManager::GetInstance()
{
    return instance;
}

int znGameInstallationManager::Start(const char* developerRoot, const char* baseUrl, const char* fileUrlPrefix,
                                     const char* manifestPath, const char* manifestName, ProgressListener*)
{
    manifestBaseUrl = baseUrl ? baseUrl : "";
    Seam().Record("Start " + std::string(developerRoot ? developerRoot : "(none)") + " " + manifestBaseUrl + " " +
                  fileUrlPrefix + " " + manifestPath + " " + manifestName);
    std::lock_guard<std::mutex> hold(Seam().lock);
    return Seam().startResult;
}

bool znGameInstallationManager::Update(ProgressListener* listener, int& fileIndex, int& error)
{
    error = INSTALL_ERR_NONE;
    int untilEnd, endError, announce;
    {
        SeamScript& seam = Seam();
        std::lock_guard<std::mutex> hold(seam.lock);
        untilEnd = seam.updatesUntilEnd;
        endError = seam.endError;
        announce = seam.announcePasses;
    }
    ++updates;
    if (listener && updates <= announce)
        listener->OnGroupProgress(updates, updates * 10, updates * 1000.0);
    ++fileIndex;
    if (updates < untilEnd)
        return true;
    Seam().Record("Update ends " + manifestBaseUrl);
    error = endError;
    return false;
}

void znGameInstallationManager::Stop(bool purge)
{
    Seam().Record(std::string("Stop purge=") + (purge ? "1" : "0") + " " + manifestBaseUrl);
}

void znGameInstallationManager::SeamScript::Record(const std::string& call)
{
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
}

std::vector<std::string> znGameInstallationManager::SeamScript::Calls()
{
    std::lock_guard<std::mutex> hold(lock);
    return calls;
}

znGameInstallationManager::SeamScript& znGameInstallationManager::Seam()
{
    static SeamScript script;
    return script;
}
