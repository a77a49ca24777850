// Log-on and recording uploads through the engine, driven by `lumora upload` as a
// user would, against the local test service.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "EngineNet.h"
#include "engine/net/WebService.h"
#include "platform/Digest.h"

using namespace nettest;

namespace {

class UploadTest : public EngineNet {};

// "lumora: uploaded N%" lines of a run without a terminal.
std::vector<int> percentages(const std::string& err) {
    std::vector<int> out;
    std::regex re("lumora: uploaded ([0-9]+)%");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

TEST_F(UploadTest, WrongCredentialsAreRefusedWithTheLogonFailure) {
    writeSettings([](CConfig& c) { c.logonPwd = "not-the-password"; });
    startEngine();
    const std::string file = makeFile("rec.flv", 1000);
    const auto r = lumora({"upload", file});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("log-on to " + svc->host() + " failed"), std::string::npos) << r.err;
    const auto logons = svc->requestsTo("/app/service/login");
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_EQ(logons[0].header("X-Recorded-TLS"), "yes") << "secureConnect sends the password over TLS";
    EXPECT_TRUE(svc->requestsTo("/app/service/upload").empty());
}

TEST_F(UploadTest, ARecordingOf50MBIsUploadedWithRisingProgressAndItsAddress) {
    startEngine();
    const std::string file = makeFile("Lumora-20261213.flv", 50u << 20);
    const std::string before = platform::sha256FileHex(file);
    const auto r = lumora({"upload", file, "--title", "How to trim", "--description", "A short demo", "--tags",
                           "trim, edit"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "http://lumora.test/v/1\n");
    const auto pct = percentages(r.err);
    ASSERT_GE(pct.size(), 3u) << r.err;
    EXPECT_EQ(pct.front(), 0);
    EXPECT_EQ(pct.back(), 100);
    for (std::size_t i = 1; i < pct.size(); ++i) EXPECT_GT(pct[i], pct[i - 1]);
    EXPECT_EQ(platform::sha256FileHex(file), before);

    // Log-on (TLS, the form as the Part fixes it), session (plain), then the upload
    // to the address the log-on announced.
    const auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/app/service/login/wicket:interface/%3A4%3Aform%3A%3AIFormSubmitListener%3A%3A/");
    EXPECT_EQ(reqs[0].header("X-Recorded-TLS"), "yes");
    EXPECT_EQ(reqs[0].body, "form1_hf_0=&username=anna&password=secret-pw&apiVersion=0.2.1&getUploadSpec=1");
    EXPECT_EQ(reqs[1].path, "/app/service/establishsession");
    EXPECT_EQ(reqs[1].header("X-Recorded-TLS"), "no");
    const auto& up = reqs[2];
    EXPECT_EQ(up.path, "/app/service/upload/lum");
    EXPECT_EQ(up.header("X-Recorded-TLS"), "yes");
    std::smatch m;
    const std::string ctype = up.header("Content-Type");
    ASSERT_TRUE(std::regex_match(ctype, m, std::regex("multipart/form-data; boundary=(----------[0-9a-f]+)")))
        << ctype;
    const std::string b = m[1];
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string expected =
        field("sessionHash", net::sessionHash("S3551ON42")) + field("doctype", "lum") + field("title", "How to trim") +
        field("description", "A short demo") + field("tags", "trim, edit") + field("categories", "") +
        field("community", "") + field("sharing", "") + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Lumora-20261213.flv\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        proctest::readText(file) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(up.length, expected.size());
    EXPECT_TRUE(up.body == expected) << "the multipart body differs from the expected layout";
    EXPECT_TRUE(logHas("File uploaded", 5000));
}

TEST_F(UploadTest, CancelEndsTheJobWithUploadCancelledAndLeavesTheRecording) {
    startEngine();
    const std::string file = makeFile("rec.flv", 8u << 20);
    const std::string before = platform::sha256FileHex(file);
    // About 2 MB/s: the upload takes seconds, long enough to cancel in the middle.
    svc->setMode("/app/service/upload/lum", "slowread", 2000);
    const std::string errFile = root + "/upload.err";
    const pid_t pid = proctest::spawn({proctest::kLumora, "upload", file}, errFile);
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return proctest::readText(errFile).find("uploaded 5%") != std::string::npos; }, 60000))
        << proctest::readText(errFile);
    ::kill(pid, SIGINT);
    const auto code = proctest::waitExit(pid, 60000);
    const std::string err = proctest::readText(errFile);
    outputs.push_back(err);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1) << err;
    EXPECT_NE(err.find("lumora: Upload cancelled"), std::string::npos) << err;
    EXPECT_NE(err.find("upload cancelled; " + file + " is unchanged"), std::string::npos) << err;
    EXPECT_EQ(err.find("uploaded 100%"), std::string::npos) << err;
    EXPECT_EQ(platform::sha256FileHex(file), before);
    EXPECT_TRUE(logHas("Upload cancelled", 5000));
    // The engine is still there for the next job.
    const auto again = lumora({"upload", makeFile("small.flv", 5000)});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

// The engine's owner stops it in the middle of an upload: the client reads that the
// upload did not finish (not a cancel, not a lost engine), the recording is
// untouched, and the engine still ends promptly.
TEST_F(UploadTest, AnUploadCutShortByTheEnginesStopIsToldBeforeTheEngineEnds) {
    startEngine();
    const std::string file = makeFile("rec.flv", 8u << 20);
    const std::string before = platform::sha256FileHex(file);
    svc->setMode("/app/service/upload/lum", "slowread", 2000);
    const std::string errFile = root + "/upload.err";
    const pid_t pid = proctest::spawn({proctest::kLumora, "upload", file}, errFile);
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return proctest::readText(errFile).find("uploaded 5%") != std::string::npos; }, 60000))
        << proctest::readText(errFile);
    ASSERT_EQ(::kill(enginePid_, SIGTERM), 0);
    const auto ended = proctest::waitExit(enginePid_, 30000);
    ASSERT_TRUE(ended.has_value()) << "the engine did not end";
    EXPECT_EQ(*ended, 0);
    const auto code = proctest::waitExit(pid, 30000);
    const std::string err = proctest::readText(errFile);
    outputs.push_back(err);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1) << err;
    EXPECT_NE(err.find("The upload did not finish because Lumora's engine stopped"), std::string::npos) << err;
    EXPECT_EQ(err.find("Upload cancelled"), std::string::npos) << err;
    EXPECT_EQ(platform::sha256FileHex(file), before);
    EXPECT_NE(engineLog().find("did not finish: the engine is stopping"), std::string::npos);
}

struct Misbehaviour {
    const char* mode;
    const char* error;  // what lumora reports from the engine
};

TEST_F(UploadTest, EveryMisbehaviourOfTheServiceEndsInItsErrorText) {
    startEngine();
    const std::string file = makeFile("rec.flv", 2u << 20);
    const Misbehaviour cases[] = {
        {"status500", "Invalid response file received, possible error on server side"},
        {"malformed", "Unable to load response file from 127.0.0.1"},
        {"empty", "Unable to load response file from 127.0.0.1"},
        {"truncated", "Error in WinHttpReceiveResponse, HTTP error: connection error"},
        {"endless", "Error in WinHttpReceiveResponse, HTTP error: response drain overflow"},
        {"slow", "Error in WinHttpReceiveResponse, HTTP error: the connection has timed out"},
        {"drop", "HTTP error: connection error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        svc->setMode("/app/service/upload/lum", c.mode, 30);
        const auto began = std::chrono::steady_clock::now();
        const auto r = lumora({"upload", file});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.out, "") << "no address for a failed upload";
        EXPECT_NE(r.err.find("upload failed: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // The 6 s test time-out, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    }
    svc->setMode("/app/service/upload/lum", "normal");
    const auto ok = lumora({"upload", file});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

TEST_F(UploadTest, AnUploadAddressWithoutHttpsIsRefusedWhileSecureConnectIsOn) {
    startEngine();
    // The log-on goes over TLS, but its answer names a plain address.
    svc->answer("/app/service/login", "<KivexService ver=\"1\"><UploadUrl>http://" + svc->host() +
                                          "/app/service/upload/lum</UploadUrl></KivexService>");
    const auto r = lumora({"upload", makeFile("rec.flv", 5000)});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("upload address without https"), std::string::npos) << r.err;
    EXPECT_TRUE(svc->requestsTo("/app/service/upload/").empty()) << "nothing sent in the clear";
    EXPECT_TRUE(svc->requestsTo("/app/service/establishsession").empty());
}

TEST_F(UploadTest, AServiceThatCannotBeReachedFailsTheLogon) {
    // A port nobody listens on any more.
    int port;
    {
        TestService gone(root + "/gone", TestService::Options{});
        port = gone.port();
    }
    writeSettings([&](CConfig& c) { c.uploadURL = "127.0.0.1:" + std::to_string(port); });
    startEngine();
    const auto r = lumora({"upload", makeFile("rec.flv", 1000)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
    EXPECT_TRUE(logHas("HTTP error: unable to connect", 5000));
}

// A host that takes every connection and never says a word: it listens and never
// accepts, so the system completes the connections and keeps what is sent.
class SilentHost {
public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no silent host");
        port_ = ntohs(a.sin_port);
    }
    ~SilentHost() { ::close(fd_); }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A log-on to a host that holds the connection and never answers holds neither the
// engine's commands nor its end: the engine answers at once and exits within seconds.
TEST_F(UploadTest, ALogOnToASilentHostHoldsNeitherTheCommandsNorTheEnd) {
    SilentHost host;
    // Only the silence itself may end it: no inactivity time-out comes to the rescue.
    ::setenv("LUMORA_HTTP_RECEIVE_TIMEOUT_MS", "600000", 1);
    ::setenv("LUMORA_HTTP_SEND_TIMEOUT_MS", "600000", 1);
    writeSettings([&](CConfig& c) {
        c.uploadURL = host.address();
        c.secureConnect = false;
    });
    startEngine();
    ::setenv("LUMORA_HTTP_RECEIVE_TIMEOUT_MS", kTestTimeoutMs, 1);
    ::setenv("LUMORA_HTTP_SEND_TIMEOUT_MS", kTestTimeoutMs, 1);
    const pid_t upload = proctest::spawn({proctest::kLumora, "upload", makeFile("rec.flv", 1000)}, root + "/upload.err");
    ASSERT_TRUE(logHas("HTTP Connection timeout", 20000)) << "the log-on never began";
    proctest::sleepMs(500);  // the form is with the host now

    using Clock = std::chrono::steady_clock;
    auto began = Clock::now();
    const auto status = lumora({"status"}, 20000);
    const auto statusMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    // Generous for a loaded machine; a held engine answers in minutes, not seconds.
    EXPECT_LT(statusMs, 5000) << "status waited for the log-on";

    began = Clock::now();
    const auto exit = lumora({"exit"}, 30000);
    EXPECT_EQ(exit.exitCode, 0) << exit.out << exit.err;
    const auto ended = proctest::waitExit(enginePid_, 30000);
    const auto exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    ASSERT_TRUE(ended.has_value()) << "the engine did not end during the log-on";
    EXPECT_EQ(*ended, 0);
    EXPECT_LT(exitMs, 10000) << "the engine's end waited for the log-on";
    RecordProperty("status_ms", std::to_string(statusMs));
    RecordProperty("exit_ms", std::to_string(exitMs));
    std::printf("status answered in %lld ms, the engine ended %lld ms after exit\n",
                static_cast<long long>(statusMs), static_cast<long long>(exitMs));
    ::kill(upload, SIGKILL);
    proctest::waitExit(upload, 5000);
}

// The small exchanges have a limit as a whole: a host that trickles a byte now and
// then, which no inactivity time-out ends, cannot hold a log-on for ever.
TEST_F(UploadTest, AHostThatTricklesItsAnswerIsGivenUpAtTheExchangeLimit) {
    ::setenv("LUMORA_HTTP_EXCHANGE_TIMEOUT_MS", "3000", 1);
    svc->setMode("/app/service/login", "trickle", 1);
    writeSettings([](CConfig&) {});
    startEngine();
    ::unsetenv("LUMORA_HTTP_EXCHANGE_TIMEOUT_MS");
    const auto began = std::chrono::steady_clock::now();
    const auto r = lumora({"upload", makeFile("rec.flv", 1000)}, 120000);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_TRUE(logHas("HTTP error: the connection has timed out", 5000));
}

}  // namespace
