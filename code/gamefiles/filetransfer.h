// znFileTransferManager: every HTTP transfer of the plug-in, over libcurl's easy, multi and
// form interfaces. The installation updater downloads the manifest and the game files one at
// a time through the process-wide instance, polling once per worker pass; the bug-report
// thread uploads its form through an instance of its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gamefiles/processinstance.h"

// libcurl's handle types, declared as curl.h declares them, so that includers need not see
// libcurl's deprecated form interface.
typedef void CURL;
typedef void CURLM;
struct curl_httppost;

// Transfer statuses: the result of StartDownload, FinishTransfer and the polls.
enum {
    XFER_OK = 0,
    XFER_NOT_FOUND = 1,          // HTTP 404
    XFER_CANNOT_CREATE = 2,      // the temporary file (or the destination) cannot be written
    XFER_CHECKSUM_MISMATCH = 3,  // the downloaded package has another checksum
    XFER_FAILED = 4,             // a libcurl error, or an HTTP status other than 200 and 404
};

// AddFormPart kinds: libcurl's CURLFORM_COPYCONTENTS (the value is the part's text) and
// CURLFORM_FILECONTENT (the value is a path; the part is that file's whole content).
const int XFER_FORM_COPYCONTENTS = 4;
const int XFER_FORM_FILECONTENT = 7;

// libcurl's progress signature (client data, download total, downloaded, upload total,
// uploaded); returns 0 to go on.
typedef int (*TransferProgressFunc)(void* clientData, double downloadTotal, double downloaded, double uploadTotal,
                                    double uploaded);

// One transfer. The texts are the request's own heap copies; libcurl keeps pointers to them,
// so they live until the next transfer sets them again.
class znTransferReq {
public:
    znTransferReq();
    znTransferReq(const znTransferReq&) = delete;
    znTransferReq& operator=(const znTransferReq&) = delete;
    virtual ~znTransferReq();

    void SetUrl(const char* text);
    void SetUserAgent(const char* text);
    // Stores the destination and derives tempPath, always in the destination's directory:
    // the destination up to the last "." of its file name followed by ".xfer", or the whole
    // destination followed by ".xfer" when the file name has no "." after its first character.
    // A destination that is its own temporary name (it ends in ".xfer") gets ".xfer" appended.
    // A reserved name is passed over as NextTempPath does.
    void SetDestination(const char* text);
    // Moves tempPath to the destination's next temporary name ("data.1.xfer", "data.2.xfer",
    // ...), passing over reserved ones; false, and no tempPath, once the names run out.
    bool NextTempPath();

    // Paths that must never serve as temporary files (the files a run installs); none when empty.
    std::function<bool(const std::string& path)> reservedTemp;

    int32_t index;
    pthread_t thread;
    char* url;
    char* destination;
    char* tempPath;
    char* userAgent;
    FILE* file;              // the open temporary file while a download runs
    uint32_t checksum;       // expected package checksum; 0: no check
    std::atomic<bool> busy;  // an asynchronous download runs; its thread clears it

private:
    int tempSerial;  // which of the destination's temporary names tempPath is
};

class FileTransfer {
public:
    virtual int Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool DownloadFile(znTransferReq* request, CURL* easy, TransferProgressFunc progress) = 0;
    virtual bool DownloadFileAsync(znTransferReq* request, TransferProgressFunc progress) = 0;
    virtual bool BeginTransfer(znTransferReq* request, CURL* easy, TransferProgressFunc progress) = 0;
    virtual int FinishTransfer(znTransferReq* request) = 0;
    virtual void AbortTransfer(znTransferReq* request) = 0;

protected:
    ~FileTransfer() = default;
};

class znFileTransfer : public FileTransfer {
public:
    virtual ~znFileTransfer() = default;
    // curl_global_init and curl_global_cleanup, each under one process-wide lock: libcurl
    // counts them but does not guard them, and two managers live on two threads.
    int Init() override;
    void Shutdown() override;
    // Blocking; written through the temporary file and renamed onto the destination.
    bool DownloadFile(znTransferReq* request, CURL* easy, TransferProgressFunc progress) override;
    // Starts a detached thread that runs DownloadFile with its own handles on copies of the
    // request's texts and then clears the request's busy flag.
    bool DownloadFileAsync(znTransferReq* request, TransferProgressFunc progress) override;
    // Creates the temporary file and points the easy handle at it. It never replaces a file:
    // when one holds the name, the request's next temporary name is tried; a directory
    // there fails the start.
    bool BeginTransfer(znTransferReq* request, CURL* easy, TransferProgressFunc progress) override;
    // Closes the file, checks the package checksum and moves the file onto the destination
    // with one replacing rename; on any failure the destination stays as it was.
    int FinishTransfer(znTransferReq* request) override;
    // Closes and deletes the temporary file, if one is open.
    void AbortTransfer(znTransferReq* request) override;
};

// CreateInstance, DestroyInstance and GetInstance reach the process-wide instance of the download runs.
class znFileTransferManager : public znProcessInstance<znFileTransferManager> {
public:
    // The bug-report upload constructs a manager of its own.
    znFileTransferManager();
    znFileTransferManager(const znFileTransferManager&) = delete;
    znFileTransferManager& operator=(const znFileTransferManager&) = delete;
    // Waits for asynchronous downloads still running; the handles of a run or an upload are
    // released by EndDownloads or EndUpload first.
    virtual ~znFileTransferManager();

    // At most 1023 characters; a null text leaves it unchanged.
    void SetUserAgent(const char* text);
    const char* GetUserAgent() const { return userAgent; }

    // Downloads of a run: BeginDownloads once, then per file StartDownload and PollDownload
    // once per pass until it returns false, and EndDownloads at the end.
    void BeginDownloads(TransferProgressFunc progress, void* progressData);
    int StartDownload(const char* url, const char* destination, uint32_t checksum);
    // The paths the run must not use as temporary files, from now until EndDownloads.
    void ReserveTempPaths(std::function<bool(const std::string& path)> reserved);
    // Never blocks: true while the transfer runs (status XFER_OK), false once it is over.
    bool PollDownload(int* status);
    void EndDownloads();

    // The upload: BeginUpload, AddFormPart for each field, StartUpload, PollUpload until it
    // returns false (or the caller gives up), EndUpload. The URL text lives until EndUpload.
    bool BeginUpload(const char* url);
    bool AddFormPart(int kind, const char* name, const char* value);
    bool StartUpload();
    bool PollUpload(int* status);
    void EndUpload();

    // Offered operations that no road of the plug-in uses.
    bool DownloadNow(const char* url, const char* destination, TransferProgressFunc progress);
    int StartAsyncDownload(const char* url, const char* destination, TransferProgressFunc progress);
    bool IsAsyncRunning(int position) const;

private:
    // One poll of the multi handle: true while something still runs.
    bool PerformOnce();

    znFileTransfer transfer;
    std::vector<znTransferReq*>* asyncRequests;
    CURLM* multi;
    CURL* easy;
    curl_httppost* formFirst;
    curl_httppost* formLast;
    znTransferReq request;
    char userAgent[1024];
};

// libcurl's write function of every download: the bytes go to the open file; a short write
// makes libcurl end the transfer with an error.
size_t WriteToFile(void* data, size_t size, size_t count, void* file);
