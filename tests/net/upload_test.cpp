// Log-on and recording uploads through the engine, driven by `lumora upload` as a
// user would, against the local test service.
#include <gtest/gtest.h>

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

}  // namespace
