#pragma once
// Shared set-up of the net tests: a private base folder with settings pointing at
// the local test service, a log that keeps every level, short time-outs, and the
// check that no secret of the test accounts ever reached a log line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TempDir.h"
#include "TestService.h"
#include "common/config/CConfig.h"
#include "common/log/CLogger.h"

namespace nettest {

// What the test accounts and service hold that must never be logged. The session
// hash is derived from the session id, so the id stands for both.
inline const char* const kSecrets[] = {"secret-pw", "S3551ON42", "DQAAAHtestauthtoken", "AI39si5-lumora"};

inline void expectNoSecrets(const std::string& text, const std::string& where) {
    for (const char* s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " appears in " << where;
}

// Inactivity time-out the tests give the client: far below the real 30 minutes,
// far above what a loaded machine needs to move the next piece.
constexpr const char* kTestTimeoutMs = "6000";

inline void shortTimeouts() {
    ::setenv("LUMORA_HTTP_CONNECT_TIMEOUT_MS", kTestTimeoutMs, 1);
    ::setenv("LUMORA_HTTP_SEND_TIMEOUT_MS", kTestTimeoutMs, 1);
    ::setenv("LUMORA_HTTP_RECEIVE_TIMEOUT_MS", kTestTimeoutMs, 1);
    // The service is local: a proxy in the environment must not get in between.
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

// In-process tests: the process's configuration and logger in a temporary folder.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        shortTimeouts();
        base = tmp.path() + "/base";
        std::filesystem::create_directories(base);
        auto& cfg = CConfig::instance();
        cfg.setBaseFolder(base);
        cfg.load();
        CLogger::instance().start(base + "/Kivex", "0123456789");
    }
    void TearDown() override {
        expectNoSecrets(logText(), "the log");
        ::unsetenv("LUMORA_HTTP_CA_FILE");
    }
    std::string logText() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(base + "/Kivex", ec))
            if (e.path().extension() == ".log") all += readAll(e.path().string());
        return all;
    }
    std::unique_ptr<TestService> service(bool tls, TestService::Options o = {}) {
        o.tls = tls;
        auto s = std::make_unique<TestService>(tmp.path() + "/svc" + std::to_string(++services_), o);
        if (tls && o.cert.empty()) ::setenv("LUMORA_HTTP_CA_FILE", s->certificate().c_str(), 1);
        return s;
    }

    TempDir tmp;
    std::string base;
    int services_ = 0;
};

}  // namespace nettest
