// CHttpClient against the local test service: plain and TLS, the whole
// operations, the error table, every way the service can misbehave, and the job
// threads' stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>

#include "NetFixture.h"
#include "common/EngineCodes.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/net/CHttpClient.h"
#include "engine/net/NetJobs.h"
#include "engine/net/UploadParameters.h"
#include "engine/net/VideoSite.h"

using namespace nettest;
using net::CHttpClient;

namespace {

class HttpClientTest : public InProcess {};

struct ErrorCase {
    std::uint32_t code;
    const char* text;
};

// Any code outside the table gets "Unknown HTTP error: " followed by the code in decimal. 12003
// and 0 check that fallback.
TEST(HttpClientErrors, TableTextsAndUnknownCodes) {
    const ErrorCase cases[] = {
        {12002, "HTTP error: the connection has timed out"},
        {12029, "HTTP error: unable to connect"},
        {12045, "HTTP error: invalid CA"},
        {12100, "HTTP error: unable to call before the conection has been opened"},
        {12186, "HTTP error: no access with private key"},
        {12003, "Unknown HTTP error: 12003"},
        {0, "Unknown HTTP error: 0"},
    };
    // Streaming the code into the failure message names the row that differs.
    for (const auto& c : cases) EXPECT_EQ(CHttpClient::getErrorText(c.code), c.text) << c.code;
}

// Each pass starts its own service, so its request list holds only that pass's two requests. One
// client object then serves both a GET and a POST over the same transport.
TEST_F(HttpClientTest, GetAndPostOnOneConnectionPlainAndTls) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto svc = service(tls);
        CHttpClient c;
        std::string text;
        // The last argument selects TLS. getResponse hands the body back in a string, while
        // postForm further down writes its answer to a file.
        ASSERT_TRUE(c.getResponse(svc->host(), "/app/service/establishsession", text, tls));
        EXPECT_NE(text.find("<Session>S3551ON42</Session>"), std::string::npos);
        const std::string answer = base + "/answer.xml";
        ASSERT_TRUE(c.postForm(svc->host(), "/app/service/login/x", "username=anna&password=secret-pw", answer, tls));
        EXPECT_NE(readAll(answer).find("<UploadUrl>"), std::string::npos);

        // The service records requests in arrival order, so index 0 is the GET and index 1 the
        // POST.
        const auto reqs = svc->requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].header("User-Agent"), "Lumora/v2.5.BETA");
        EXPECT_EQ(reqs[1].method, "POST");
        EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
        // The form body reaches the service byte for byte as passed to postForm.
        EXPECT_EQ(reqs[1].body, "username=anna&password=secret-pw");
    }
}

// The file is seeded with other content and mode 0644 before the post. Afterwards it must begin
// with "Auth=" (rfind at position 0) and have exactly owner read and write, so postForm replaces
// both the content and the mode of an existing file.
TEST_F(HttpClientTest, AStoredFormAnswerIsReadableByTheUserOnly) {
    // The video site's log-on answer carries the token: whatever was there before,
    // the stored answer is the user's alone.
    auto svc = service(true);
    const std::string answer = base + "/YoutubeLogonResponse.XML";
    std::ofstream(answer) << "old";
    std::filesystem::permissions(answer, std::filesystem::perms(0644));
    CHttpClient c;
    ASSERT_TRUE(c.postForm(svc->host(), "/youtube/accounts/ClientLogin", "Email=anna&Passwd=secret-pw", answer, true));
    EXPECT_EQ(readAll(answer).rfind("Auth=", 0), 0u);
    EXPECT_EQ(std::filesystem::status(answer).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A status 500 page with a body still makes getResponse return true and hands over the page text.
// A body-less answer makes both postForm and getResponse return false.
TEST_F(HttpClientTest, AnErrorPageWithABodyCountsAsAnAnswerAnEmptyOneDoesNot) {
    auto svc = service(false);
    CHttpClient c;
    svc->setMode("/p", "status500");
    std::string text;
    EXPECT_TRUE(c.getResponse(svc->host(), "/p", text, false));
    EXPECT_NE(text.find("Internal Server Error"), std::string::npos);
    svc->setMode("/p", "empty");
    EXPECT_FALSE(c.postForm(svc->host(), "/p", "a=b", base + "/r.xml", false));
    EXPECT_FALSE(c.getResponse(svc->host(), "/p", text, false));
}

// The 1 << 20 limit (1048576 bytes) is above both served sizes. An empty body must still leave a
// zero-length file, and 100000 bytes must arrive in full.
TEST_F(HttpClientTest, DownloadKeepsOnlyWholeFiles) {
    auto svc = service(false);
    svc->put("/f/empty", "");
    svc->put("/f/data", std::string(100000, 'x'));
    const std::string out = base + "/dl.bin";
    CHttpClient c;
    ASSERT_TRUE(c.downloadFile(svc->host(), "/f/empty", out, 1 << 20));
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    ASSERT_TRUE(c.downloadFile(svc->host(), "/f/data", out, 1 << 20));
    EXPECT_EQ(std::filesystem::file_size(out), 100000u);

    struct Case {
        const char* mode;
        // Each mode is paired with the lastError it must leave. The status500 row expects 0
        // because the transport worked and only the status refuses the file.
        std::uint32_t error;  // 0: no transport error (the status refuses it)
    };
    const Case cases[] = {{"truncated", 12030}, {"endless", 12184}, {"status500", 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        svc->setMode("/g", k.mode);
        const std::string target = base + "/" + k.mode + ".bin";
        EXPECT_FALSE(c.downloadFile(svc->host(), "/g/file", target, 1 << 20));
        EXPECT_EQ(c.lastError(), k.error);
        // Neither the target nor a ".part" file beside it may exist after a failure, so no partial
        // download is left under either name.
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    }
    // A 404 answer also fails, even though the service sends a page for it.
    EXPECT_FALSE(c.downloadFile(svc->host(), "/missing", base + "/m.bin", 1 << 20)) << "404 page is no file";
}

// With "slow" and 30, the service holds the answer longer than the client waits. The client must
// fail with 12002, the table's time-out code, well inside 25 s, and log the same text the table
// gives for that code.
TEST_F(HttpClientTest, ASlowServerEndsInTheTimeOutNotAHang) {
    auto svc = service(false);
    svc->setMode("/slow", "slow", 30);
    CHttpClient c;
    std::string text;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.getResponse(svc->host(), "/slow", text, false));
    EXPECT_EQ(c.lastError(), 12002u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
    EXPECT_NE(logText().find("HTTP error: the connection has timed out"), std::string::npos);
}

// The first pass points LUMORA_HTTP_CA_FILE at a freshly made CA file the service's certificate
// does not match. The second pass unsets the variable so the client falls back to the system
// store. Both must fail with 12045 and leave text empty.
TEST_F(HttpClientTest, UntrustedCertificatesAreRefused) {
    // The service shows a certificate of its own; we trust another one.
    TempDir other;
    ASSERT_TRUE(makeCertificate(other.file("ca.pem"), other.file("ca.key")));
    auto svc = service(true);
    for (const char* trusted : {"other", "system"}) {
        SCOPED_TRACE(trusted);
        if (std::string(trusted) == "other")
            ::setenv("LUMORA_HTTP_CA_FILE", other.file("ca.pem").c_str(), 1);
        else
            ::unsetenv("LUMORA_HTTP_CA_FILE");
        CHttpClient c;
        std::string text;
        EXPECT_FALSE(c.getResponse(svc->host(), "/app/service/establishsession", text, true));
        EXPECT_EQ(c.lastError(), 12045u);
        EXPECT_TRUE(text.empty());
    }
    EXPECT_NE(logText().find("HTTP error: invalid CA"), std::string::npos);
    // The refusal happens during the handshake, so the service records no request at all.
    EXPECT_TRUE(svc->requests().empty()) << "nothing reached the service";
}

// The service lives only inside the inner block, so its port is closed by the time the client
// connects. That failure is 12029.
TEST_F(HttpClientTest, NothingListeningAndBadHostsFailCleanly) {
    CHttpClient c;
    std::string text;
    // A port nobody listens on (bound and closed by a service that is gone).
    int port;
    {
        auto svc = service(false);
        port = svc->port();
    }
    EXPECT_FALSE(c.getResponse("127.0.0.1:" + std::to_string(port), "/x", text, false));
    EXPECT_EQ(c.lastError(), 12029u);
    // A host string with an '@' part must fail with 12005, a code distinct from the
    // unable-to-connect one.
    CHttpClient d;
    EXPECT_FALSE(d.getResponse("evil.example@127.0.0.1", "/x", text, false));
    EXPECT_EQ(d.lastError(), 12005u);
}

// Records upload progress and can ask for cancellation. cancelRequested turns true once the
// reported byte count reaches cancelAt_; the default of 0 never cancels. sent() also checks that
// counts never go backwards.
class Observer : public net::IUploadObserver {
public:
    explicit Observer(std::uint64_t cancelAt = 0) : cancelAt_(cancelAt) {}
    bool cancelRequested() override { return cancelAt_ && last >= cancelAt_; }
    void sent(std::uint64_t bytes, std::uint64_t size) override {
        EXPECT_GE(bytes, last);
        last = bytes;
        total = size;
        ++calls;
    }
    std::uint64_t last = 0, total = 0;
    int calls = 0;

private:
    std::uint64_t cancelAt_;
};

// Because 7 and 256 share no factor, i * 7 cast to char runs through every byte value, including
// NUL, CR and LF. The 300000-byte file therefore tests that no byte is altered on the way.
TEST_F(HttpClientTest, StreamedUploadSendsPreambleFileAndTrailerExactly) {
    auto svc = service(true);
    const std::string file = base + "/rec.flv";
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7);
    { std::ofstream(file, std::ios::binary) << content; }
    net::StreamedUpload up;
    up.host = svc->host();
    up.path = "/up/x";
    up.secure = true;
    up.headers = {"Content-Type: multipart/form-data; boundary=B"};
    up.preamble = "--B\r\nhead\r\n\r\n";
    up.filePath = file;
    up.trailer = "\r\n--B--\r\n";
    Observer obs;
    up.observer = &obs;
    CHttpClient c;
    const auto o = c.postFile(up);
    // written counts the file plus the trailer but not the preamble. Here that is 300000 + 9 =
    // 300009, since "\r\n--B--\r\n" is 9 bytes.
    EXPECT_EQ(o.failure, net::UploadOutcome::Failure::None);
    EXPECT_EQ(o.written, content.size() + up.trailer.size());
    // Progress reports count file bytes only, so the last one equals the file size. More than one
    // call shows the file went out in several pieces.
    EXPECT_EQ(obs.last, content.size());
    EXPECT_GT(obs.calls, 1);
    const auto reqs = svc->requestsTo("/up/");
    ASSERT_EQ(reqs.size(), 1u);
    // The service must receive exactly preamble, file and trailer, in that order and with nothing
    // in between.
    EXPECT_EQ(reqs[0].body, up.preamble + content + up.trailer);

    // Cancelling at 100000 bytes stops the 300000-byte upload partway, and the outcome reports
    // Cancelled rather than a transport error.
    Observer cancel(100000);
    up.observer = &cancel;
    const auto oc = c.postFile(up);
    EXPECT_EQ(oc.failure, net::UploadOutcome::Failure::Cancelled);

    // In "drop" mode the service abandons the request. Either of two codes is accepted for the
    // resulting transport failure.
    svc->setMode("/up/", "drop");
    up.observer = nullptr;
    const auto od = c.postFile(up);
    EXPECT_EQ(od.failure, net::UploadOutcome::Failure::Transport);
    EXPECT_TRUE(od.error == 12030u || od.error == 12002u) << od.error;

    // A missing file gives FileUnreadable, while a file that exists with zero length gives the
    // separate FileEmpty.
    up.filePath = base + "/none.flv";
    EXPECT_EQ(c.postFile(up).failure, net::UploadOutcome::Failure::FileUnreadable);
    { std::ofstream(base + "/empty.flv"); }
    up.filePath = base + "/empty.flv";
    EXPECT_EQ(c.postFile(up).failure, net::UploadOutcome::Failure::FileEmpty);
}

}  // namespace


namespace {

// Satisfies the IEngineJobs reference that NetJobs takes. The bool-returning starts refuse with
// false and every other member does nothing.
class NoOtherJobs : public IEngineJobs {
public:
    void logOn(const std::string&) override {}
    bool startUpload(const std::string&) override { return false; }
    void startTrim(int, int, const std::string&) override {}
    bool mergeVoiceOver(const std::string&, const ReplayMap&) override { return false; }
    void testMicrophone(int, int, int, int) override {}
    void startUpdateDownload() override {}
};

class NetJobsTest : public InProcess {};

// An engine that stops while an upload waits for a silent server does not wait
// for the server's time-out: the job ends at once, with its closing message.
TEST_F(NetJobsTest, StoppingTheEngineEndsAWaitingUploadAtOnce) {
    ::setenv("LUMORA_HTTP_RECEIVE_TIMEOUT_MS", "600000", 1);
    // The receive time-out was raised to 600000 ms just above, and the service stalls this path
    // for 120. Only stopping the jobs can therefore end the wait within the test's limits.
    auto svc = service(false);
    svc->setMode("/app/service/upload/lum", "slow", 120);
    auto& cfg = CConfig::instance();
    cfg.uploadURL = svc->host();
    cfg.secureConnect = false;
    net::UploadParameters p;
    p.lumFilename = base + "/rec.flv";
    { std::ofstream(p.lumFilename) << std::string(10000, 'v'); }
    p.uploadURL = "http://" + svc->host() + "/app/service/upload/lum";
    const std::string params = net::writeUploadParametersFile(base, p);
    CoutboundQueue out("NetJobsTestQueue");
    CServerShared shared("NetJobsTestMutex");
    NoOtherJobs others;
    auto jobs = std::make_unique<net::NetJobs>(others, net::NetContext{cfg, out, shared});
    ASSERT_TRUE(jobs->startUpload(params));
    // Polls every 50 ms for up to 60 s until the upload request has reached the service, so the
    // stop below hits a job already blocked on the answer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (svc->requestsTo("/app/service/upload/lum").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(svc->requestsTo("/app/service/upload/lum").size(), 1u);
    const auto began = std::chrono::steady_clock::now();
    // Destroying NetJobs stops its job threads, and that must return well before any time-out
    // could fire.
    jobs.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    std::vector<int> codes;
    MessageRecord m;
    while (out.pop(m)) codes.push_back(m.code);
    // The queue is drained only after the stop. The last message must be 43, and 42 must never
    // appear.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 43);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 42), 0) << "never reported as done";
    ::setenv("LUMORA_HTTP_RECEIVE_TIMEOUT_MS", kTestTimeoutMs, 1);
}

// With the settings' placeholders for the video site account (as the first-run
// wizard leaves them) a job for the video site never logs on there with them: the
// recording goes to the web service alone.
TEST_F(NetJobsTest, APlaceholderVideoSiteAccountIsNeverSent) {
    auto svc = service(false);
    auto& cfg = CConfig::instance();
    // Every host points at the one test service, so a log-on to the video site would show up among
    // its requests.
    cfg.uploadURL = svc->host();
    cfg.youtubeAccountHost = svc->host();
    cfg.youtubeUploadHost = svc->host();
    cfg.secureConnect = false;
    cfg.youtubeUsername = CConfig::kNoUser;
    cfg.youtubePwd = CConfig::kNoPassword;
    net::UploadParameters p;
    p.lumFilename = base + "/rec.flv";
    { std::ofstream(p.lumFilename) << std::string(10000, 'v'); }
    p.uploadURL = "http://" + svc->host() + "/app/service/upload/lum";
    p.youtubeUpload = true;
    p.lumInvite = "2";
    const std::string params = net::writeUploadParametersFile(base, p);
    CoutboundQueue out("NetJobsPlaceholderQueue");
    CServerShared shared("NetJobsPlaceholderMutex");
    NoOtherJobs others;
    auto jobs = std::make_unique<net::NetJobs>(others, net::NetContext{cfg, out, shared});
    ASSERT_TRUE(jobs->startUpload(params));
    std::vector<int> codes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Pops messages until the last one is 43 or 60 s pass, sleeping 20 ms only when the queue is
    // empty.
    while ((codes.empty() || codes.back() != 43) && std::chrono::steady_clock::now() < end) {
        MessageRecord m;
        if (out.pop(m)) codes.push_back(m.code);
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The jobs are stopped before the checks, so no thread still writes the queue or the service.
    jobs.reset();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 43);
    // Exactly one 42 appears, for the web service upload, and no request went to the video site's
    // log-on path.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 42), 1) << "the web service took the recording";
    EXPECT_TRUE(svc->requestsTo(net::kClientLoginPath).empty()) << "the placeholders went to the video site";
    EXPECT_EQ(svc->requestsTo("/app/service/upload/lum").size(), 1u);
    // No request body anywhere may contain this text.
    for (const auto& r : svc->requests()) EXPECT_EQ(r.body.find("zzzz"), std::string::npos) << r.path;
    EXPECT_NE(logText().find("No video site account is set; the recording goes to the web service only"),
              std::string::npos);
}

// Jobs work on a copy of the settings taken when they start: the engine's main
// thread reloads and writes its settings while an upload and an update check run,
// and only the main thread writes the news the check has shown (ThreadSanitizer
// sees any job that still reads or writes the main thread's object).
TEST_F(NetJobsTest, ASettingsReloadDuringAnUploadAndAnUpdateCheckTouchesNoJob) {
    auto svc = service(false);
    // The upload path stalls for 2, which keeps the upload running while this thread reloads the
    // settings. The version file offers message 7 to versions 2.5.0 through 2.5.9.
    svc->setMode("/app/service/upload/lum", "slow", 2);
    svc->put("/lumora/kivexver.xml",
             "<?xml version=\"1.0\"?>\n<root><family id=\"A\"><version low=\"2.5.0\" high=\"2.5.9\"><messages>"
             "<message ID=\"7\">Seven</message></messages></version></family></root>\n");
    auto& cfg = CConfig::instance();
    cfg.uploadURL = svc->host();
    cfg.updateHost = svc->host();
    cfg.secureConnect = false;
    cfg.usageReport = 0;
    cfg.lastMsgID = 0;
    // Saving first makes every load() in the loop reread lastMsgID 0, not whatever an earlier test
    // left on disk.
    ASSERT_TRUE(cfg.save());
    net::UploadParameters p;
    p.lumFilename = base + "/rec.flv";
    { std::ofstream(p.lumFilename) << std::string(10000, 'v'); }
    p.uploadURL = "http://" + svc->host() + "/app/service/upload/lum";
    const std::string params = net::writeUploadParametersFile(base, p);
    CoutboundQueue out("NetJobsReloadQueue");
    CServerShared shared("NetJobsReloadMutex");
    CcmdQueue mainQueue("NetJobsReloadMain");
    // mainQueue becomes the queue that jobs post commands to. RememberNews arrives there.
    ASSERT_TRUE(shared.registerQueues(&mainQueue, nullptr));
    NoOtherJobs others;
    auto jobs = std::make_unique<net::NetJobs>(others, net::NetContext{cfg, out, shared});
    ASSERT_TRUE(jobs->startUpload(params));
    // The update check runs alongside the upload, so both jobs overlap with the reloads.
    jobs->startUpdateDownload();

    // This thread is the engine's main thread: it reloads (command 53) and writes
    // the settings all the while, and takes the news number the check hands it.
    std::vector<int> seen;
    int remembered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop runs until the upload's closing 43 has been seen and the news number has arrived,
    // or 60 s pass.
    while ((seen.empty() || seen.back() != 43 || remembered == 0) && std::chrono::steady_clock::now() < end) {
        // The settings object is reloaded and written on every pass. Any job that still touched it
        // would race with this thread.
        cfg.load();
        cfg.frameRate = "9";
        cmdData c;
        while (mainQueue.pop(c))
            if (c.command == codes::icmd::RememberNews) remembered = c.p1;
        MessageRecord m;
        while (out.pop(m)) seen.push_back(m.code);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    jobs.reset();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 43);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 42), 1) << "the upload went through";
    EXPECT_EQ(remembered, 7) << "the check's news reach the main thread";
    // This thread never writes lastMsgID, so a value other than 0 could only have come from a job.
    EXPECT_EQ(cfg.lastMsgID, 0) << "a job wrote the main thread's settings";
}

}  // namespace
