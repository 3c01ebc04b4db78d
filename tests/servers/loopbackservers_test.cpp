// The test servers themselves, driven by a plain libcurl client.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "loopbackservers.h"

namespace {

// What one transfer gave. status and body keep what had arrived even when result reports a
// failure.
struct Answer {
    CURLcode result;
    long status;
    std::string body;
};

// libcurl calls this for each chunk, so it appends. Returning any count other than the bytes
// received would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The time limit covers the whole transfer. Neither following redirects nor failing on HTTP errors
// is switched on, so a 302 or a 404 comes back as its status with CURLE_OK.
Answer Fetch(const std::string& url, long timeoutMs = 10000) {
    Answer answer{CURLE_OK, 0, ""};
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    answer.result = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(easy);
    return answer;
}

class LoopbackServers : public LoopbackServersTest {};

TEST_F(LoopbackServers, NginxServesTheWebRootAndLogsEachRequest) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the request.
    std::ofstream(WebRoot() + "/hello.txt") << "hello";
    Answer a = Fetch(nginx.BaseUrl() + "/hello.txt");
    EXPECT_EQ(a.result, CURLE_OK);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(Fetch(nginx.BaseUrl() + "/missing").status, 404);
    // Waits for two lines, as the log may trail the answers. The whole list is compared, so an
    // extra request would fail the test too.
    EXPECT_EQ(nginx.Requests(2), (std::vector<std::string>{"GET /hello.txt 200", "GET /missing 404"}));
}

TEST_F(LoopbackServers, ScriptedServerAnswersTheAskedStatus) {
    for (long code : {404L, 302L, 500L}) {
        Answer a = Fetch(scripted.BaseUrl() + "/status/" + std::to_string(code));
        EXPECT_EQ(a.result, CURLE_OK);
        EXPECT_EQ(a.status, code);
    }
    std::ofstream(WebRoot() + "/f.bin") << "abc";
    EXPECT_EQ(Fetch(scripted.BaseUrl() + "/files/f.bin").body, "abc");
    EXPECT_EQ(Fetch(scripted.BaseUrl() + "/files/../etc/passwd").status, 404);
}

TEST_F(LoopbackServers, ScriptedServerStallsAndCutsBodies) {
    // The client's own 500 ms limit ends this transfer, after the 100 bytes have come.
    Answer stalled = Fetch(scripted.BaseUrl() + "/stall/100", 500);
    EXPECT_EQ(stalled.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(stalled.body, std::string(100, 's'));

    Answer cut = Fetch(scripted.BaseUrl() + "/cut/1000");
    // libcurl reports this when the connection closes before the announced length is reached; the
    // 1000 bytes sent are still delivered.
    EXPECT_EQ(cut.result, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body.size(), 1000u);
}

TEST_F(LoopbackServers, ScriptedServerRecordsMultipartUploads) {
    CURL* easy = curl_easy_init();
    curl_mime* mime = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "description");
    curl_mime_data(part, "it broke", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "dump");
    // The explicit length keeps the leading zero byte. The content holds "\r\n--", which looks
    // like the start of a boundary, and "\n\n", which divides fields from content in the recorded
    // file.
    const std::string binary("\0\r\n--x\n\n\xff", 9);
    curl_mime_data(part, binary.data(), binary.size());
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, (scripted.BaseUrl() + "/upload/500").c_str());
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tester");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 500);
    // The easy handle uses the mime structure during the transfer, so it is freed only afterwards.
    curl_mime_free(mime);
    curl_easy_cleanup(easy);

    // Uploads does not wait, so this relies on the script having finished the record before it
    // answers.
    const std::vector<RecordedUpload> uploads = scripted.Uploads();
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/upload/500");
    EXPECT_EQ(uploads[0].userAgent, "tester");
    EXPECT_EQ(uploads[0].contentType.rfind("multipart/form-data; boundary=", 0), 0u);
    ASSERT_EQ(uploads[0].parts.size(), 2u);
    EXPECT_EQ(uploads[0].parts[0].name, "description");
    EXPECT_EQ(uploads[0].parts[0].content, "it broke");
    EXPECT_EQ(uploads[0].parts[1].name, "dump");
    EXPECT_EQ(uploads[0].parts[1].content, binary);
}

}  // namespace
