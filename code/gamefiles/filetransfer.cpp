// The form interface and the progress function are what the upload and the run use on
// purpose; libcurl still serves both but marks them deprecated.
#define CURL_DISABLE_DEPRECATION
#include "gamefiles/filetransfer.h"
#include "gamefiles/textcopy.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "gamefiles/checksum.h"
#include "plugin/boundedtext.h"

static_assert(XFER_FORM_COPYCONTENTS == CURLFORM_COPYCONTENTS, "libcurl's form kind");
static_assert(XFER_FORM_FILECONTENT == CURLFORM_FILECONTENT, "libcurl's form kind");
static_assert(CURLM_CALL_MULTI_PERFORM == -1, "libcurl's call-again code");

namespace {

const char TEMP_SUFFIX[] = ".xfer";
const curl_off_t DOWNLOAD_FILE_RECV_CAP = 20480000;  // bytes per second, blocking downloads only
const size_t ASYNC_STACK_SIZE = size_t{256} * 1024;
const int TEMP_NAMES = 1000;  // temporary names tried per destination

std::mutex globalInitLock;

const int NO_COMPLETION = -1;

// The status of a transfer that the multi handle no longer runs, or NO_COMPLETION when no
// completion message waits.
int CompletionStatus(CURLM* multi, CURL* easy) {
    int left = 0;
    const CURLMsg* message = curl_multi_info_read(multi, &left);
    if (!message || message->msg != CURLMSG_DONE) return NO_COMPLETION;
    if (message->data.result != CURLE_OK) return XFER_FAILED;
    long code = 200;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 200;
    if (code == 404) return XFER_NOT_FOUND;
    return code == 200 ? XFER_OK : XFER_FAILED;
}

struct AsyncJob {
    znFileTransfer* transfer;
    znTransferReq* request;  // only its busy flag is touched
    znTransferReq copy;
    TransferProgressFunc progress;
};

void* AsyncDownloadMain(void* argument) {
    std::unique_ptr<AsyncJob> job(static_cast<AsyncJob*>(argument));
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy && multi && job->transfer->BeginTransfer(&job->copy, easy, job->progress)) {
        int status = XFER_FAILED;
        if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
            int running = 1;
            CURLMcode code = CURLM_OK;
            while (running > 0 && (code == CURLM_OK || code == CURLM_CALL_MULTI_PERFORM)) {
                code = curl_multi_perform(multi, &running);
                if (running > 0) curl_multi_wait(multi, nullptr, 0, 100, nullptr);
            }
            status = code == CURLM_OK ? CompletionStatus(multi, easy) : XFER_FAILED;
            if (status == NO_COMPLETION) status = XFER_FAILED;
            curl_multi_remove_handle(multi, easy);
        }
        if (status == XFER_OK)
            job->transfer->FinishTransfer(&job->copy);
        else
            job->transfer->AbortTransfer(&job->copy);
    }
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    // Last: the manager may be destroyed as soon as the flag is clear.
    job->request->busy = false;
    return nullptr;
}

// What the temporary names of a destination start with: the destination up to the last "." of
// its file name, or all of it when the file name has no "." after its first character or the
// plain rule would give the destination itself.
std::string TempStem(const char* destination) {
    // The extension is looked for in the file name only: a "." further up the path would put
    // the temporary file outside the destination's directory (README below .skarvel became
    // $HOME/.xfer, overwriting whatever the user kept there).
    const char* slash = strrchr(destination, '/');
    const char* name = slash ? slash + 1 : destination;
    const char* dot = strrchr(name, '.');
    std::string stem = dot && dot != name ? std::string(destination, static_cast<size_t>(dot - destination))
                                          : std::string(destination);
    // The plain rule would make such a destination its own temporary file and lose the download.
    if (stem + TEMP_SUFFIX == destination) stem = destination;
    return stem;
}

std::string TempName(const std::string& stem, int serial) {
    return serial == 0 ? stem + TEMP_SUFFIX : stem + "." + std::to_string(serial) + TEMP_SUFFIX;
}

// Creates path for writing; null, with errno EEXIST, when anything already has that name.
FILE* CreateNewFile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        unlink(path);
        errno = ENOMEM;
    }
    return file;
}

bool IsDirectory(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The upload's answer plays no part; libcurl's own write function would print it on stdout.
size_t DiscardAnswer(void*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

size_t WriteToFile(void* data, size_t size, size_t count, void* file) {
    return fwrite(data, 1, size * count, static_cast<FILE*>(file));
}

// ---- znTransferReq

znTransferReq::znTransferReq()
    : index(-1),
      thread(),
      url(nullptr),
      destination(nullptr),
      tempPath(nullptr),
      userAgent(nullptr),
      file(nullptr),
      checksum(0),
      busy(false),
      tempSerial(0) {}

znTransferReq::~znTransferReq() {
    delete[] url;
    delete[] destination;
    delete[] tempPath;
    delete[] userAgent;
}

void znTransferReq::SetUrl(const char* text) { ReplaceText(url, text); }

void znTransferReq::SetUserAgent(const char* text) { ReplaceText(userAgent, text); }

void znTransferReq::SetDestination(const char* text) {
    ReplaceText(destination, text);
    delete[] tempPath;
    tempPath = nullptr;
    tempSerial = 0;
    if (!destination) return;
    // From the stored copy: text may have been the field that was just freed.
    tempPath = CopyText(TempName(TempStem(destination), 0).c_str());
    if (reservedTemp && reservedTemp(tempPath)) NextTempPath();
}

bool znTransferReq::NextTempPath() {
    delete[] tempPath;
    tempPath = nullptr;
    if (!destination) return false;
    const std::string stem = TempStem(destination);
    while (++tempSerial < TEMP_NAMES) {
        const std::string name = TempName(stem, tempSerial);
        if (reservedTemp && reservedTemp(name)) continue;
        tempPath = CopyText(name.c_str());
        return true;
    }
    return false;
}

// ---- znFileTransfer

int znFileTransfer::Init() {
    std::lock_guard<std::mutex> hold(globalInitLock);
    return curl_global_init(0);
}

void znFileTransfer::Shutdown() {
    std::lock_guard<std::mutex> hold(globalInitLock);
    curl_global_cleanup();
}

bool znFileTransfer::BeginTransfer(znTransferReq* request, CURL* easy, TransferProgressFunc progress) {
    FILE* file = nullptr;
    while (request->tempPath && !(file = CreateNewFile(request->tempPath))) {
        // A file there is someone's (another file of the run, the user's, a crashed run's
        // leftover) and is not replaced: the next name serves. A directory fails the start.
        if (errno != EEXIST || IsDirectory(request->tempPath) || !request->NextTempPath()) return false;
    }
    if (!file) return false;
    request->file = file;
    curl_easy_setopt(easy, CURLOPT_URL, request->url);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request->userAgent);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    if (progress) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, progress);
    }
    return true;
}

int znFileTransfer::FinishTransfer(znTransferReq* request) {
    if (!request->file) return XFER_OK;
    // A write that only fails when the buffer is flushed (a full disk) is a failed download.
    bool written = fflush(request->file) == 0 && !ferror(request->file);
    written = fclose(request->file) == 0 && written;
    request->file = nullptr;
    if (!written) {
        unlink(request->tempPath);
        return XFER_FAILED;
    }
    if (request->checksum != 0 && ComputePackageChecksum(request->tempPath) != request->checksum) {
        unlink(request->tempPath);
        return XFER_CHECKSUM_MISMATCH;
    }
    // One replacing rename: the installed file is never missing, and stays when this fails.
    if (rename(request->tempPath, request->destination) != 0) {
        unlink(request->tempPath);
        return XFER_CANNOT_CREATE;
    }
    return XFER_OK;
}

void znFileTransfer::AbortTransfer(znTransferReq* request) {
    if (!request->file) return;
    fflush(request->file);
    fclose(request->file);
    request->file = nullptr;
    unlink(request->tempPath);
}

bool znFileTransfer::DownloadFile(znTransferReq* request, CURL* easy, TransferProgressFunc progress) {
    CURL* own = easy ? nullptr : curl_easy_init();
    if (!easy) easy = own;
    if (!easy) return false;
    bool done = false;
    if (BeginTransfer(request, easy, progress)) {
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, DOWNLOAD_FILE_RECV_CAP);
        long code = 0;
        // An error page is not the file: only a 200 answer replaces the destination.
        if (curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
            code == 200) {
            done = FinishTransfer(request) == XFER_OK;
        } else {
            AbortTransfer(request);
        }
    }
    if (own) curl_easy_cleanup(own);
    return done;
}

bool znFileTransfer::DownloadFileAsync(znTransferReq* request, TransferProgressFunc progress) {
    AsyncJob* job = new AsyncJob;
    job->transfer = this;
    job->request = request;
    job->copy.SetUrl(request->url);
    job->copy.SetDestination(request->destination);
    job->copy.SetUserAgent(request->userAgent);
    job->progress = progress;
    request->busy = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ASYNC_STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = pthread_create(&request->thread, &attributes, AsyncDownloadMain, job) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        request->busy = false;
        delete job;
    }
    return started;
}

// ---- znFileTransferManager

znFileTransferManager::znFileTransferManager()
    : asyncRequests(new std::vector<znTransferReq*>),
      multi(nullptr),
      easy(nullptr),
      formFirst(nullptr),
      formLast(nullptr) {
    userAgent[0] = '\0';
    transfer.Init();
}

znFileTransferManager::~znFileTransferManager() {
    // A detached download thread still writes its request's flag.
    for (znTransferReq* async : *asyncRequests) {
        while (async->busy) usleep(1000);
        delete async;
    }
    delete asyncRequests;
    // Callers end their run or upload first; a manager left holding handles still frees them.
    if (formFirst) EndUpload();
    if (multi || easy) EndDownloads();
    transfer.Shutdown();
}

void znFileTransferManager::SetUserAgent(const char* text) {
    if (text) CopyBoundedText(userAgent, text);
}

void znFileTransferManager::BeginDownloads(TransferProgressFunc progress, void* progressData) {
    if (multi) return;
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (progress && easy) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, progress);
        if (progressData) curl_easy_setopt(easy, CURLOPT_PROGRESSDATA, progressData);
    }
}

int znFileTransferManager::StartDownload(const char* url, const char* destination, uint32_t checksum) {
    request.SetUrl(url);
    request.SetDestination(destination);
    request.checksum = checksum;
    request.SetUserAgent(userAgent);
    // Without BeginDownloads (or when libcurl could not make its handles) nothing can run.
    if (!multi || !easy) return XFER_FAILED;
    if (!transfer.BeginTransfer(&request, easy, nullptr)) return XFER_CANNOT_CREATE;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        transfer.AbortTransfer(&request);
        return XFER_FAILED;
    }
    return XFER_OK;
}

bool znFileTransferManager::PerformOnce() {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi, &running);
    return code == CURLM_CALL_MULTI_PERFORM || (code == CURLM_OK && running > 0);
}

bool znFileTransferManager::PollDownload(int* status) {
    if (multi && PerformOnce()) {
        *status = XFER_OK;
        return true;
    }
    *status = multi ? CompletionStatus(multi, easy) : NO_COMPLETION;
    // Nothing was started: nothing to report. A started transfer that ends without a
    // completion message (libcurl failed in itself) has not completed.
    if (*status == NO_COMPLETION) *status = request.file ? XFER_FAILED : XFER_OK;
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (*status == XFER_OK) {
        const int finished = transfer.FinishTransfer(&request);
        if (finished != XFER_OK) *status = finished;
    } else {
        transfer.AbortTransfer(&request);
    }
    return false;
}

void znFileTransferManager::ReserveTempPaths(std::function<bool(const std::string& path)> reserved) {
    request.reservedTemp = std::move(reserved);
}

void znFileTransferManager::EndDownloads() {
    transfer.AbortTransfer(&request);
    request.reservedTemp = nullptr;
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
}

bool znFileTransferManager::BeginUpload(const char* url) {
    if (multi || easy) return false;
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardAnswer);
    return true;
}

bool znFileTransferManager::AddFormPart(int kind, const char* name, const char* value) {
    // Other kinds take other arguments than one text.
    if (kind != XFER_FORM_COPYCONTENTS && kind != XFER_FORM_FILECONTENT) return false;
    return curl_formadd(&formFirst, &formLast, CURLFORM_COPYNAME, name, static_cast<CURLformoption>(kind), value,
                        CURLFORM_END) == CURL_FORMADD_OK;
}

bool znFileTransferManager::StartUpload() {
    if (!multi || !easy) return false;
    curl_easy_setopt(easy, CURLOPT_HTTPPOST, formFirst);
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
}

bool znFileTransferManager::PollUpload(int* status) {
    if (multi && PerformOnce()) {
        *status = XFER_OK;
        return true;
    }
    int left = 0;
    const CURLMsg* message = multi ? curl_multi_info_read(multi, &left) : nullptr;
    *status =
        multi && !(message && message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) ? XFER_OK : XFER_FAILED;
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    return false;
}

void znFileTransferManager::EndUpload() {
    curl_formfree(formFirst);
    formFirst = nullptr;
    formLast = nullptr;
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
}

bool znFileTransferManager::DownloadNow(const char* url, const char* destination, TransferProgressFunc progress) {
    znTransferReq own;
    own.SetUrl(url);
    own.SetDestination(destination);
    own.SetUserAgent(userAgent);
    return transfer.DownloadFile(&own, nullptr, progress);
}

int znFileTransferManager::StartAsyncDownload(const char* url, const char* destination, TransferProgressFunc progress) {
    znTransferReq* async = new znTransferReq;
    async->SetUrl(url);
    async->SetDestination(destination);
    async->SetUserAgent(userAgent);
    async->index = static_cast<int32_t>(asyncRequests->size());
    asyncRequests->push_back(async);
    if (transfer.DownloadFileAsync(async, progress)) return async->index;
    asyncRequests->pop_back();
    delete async;
    return -1;
}

bool znFileTransferManager::IsAsyncRunning(int position) const {
    if (position < 0 || static_cast<size_t>(position) >= asyncRequests->size()) return false;
    return (*asyncRequests)[position]->busy;
}
