#pragma once
// Process-level net tests: a private user session, the local test service (plain
// and TLS on one port), settings that point every host at it, a real engine
// started by the test (so it inherits the test-only time-outs and trusted
// certificate), and the lumora verbs or an in-test client driving it. Every
// test ends by checking that no secret reached the engine's log or lumora's output.
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "NetFixture.h"
#include "client/ProcessEnv.h"
#include "common/EngineCodes.h"
#include "common/client/CEngineClient.h"
#include "common/config/CConfig.h"

namespace nettest {

struct Message {
    int code;
    int p2;
    std::string text;
};

class Collector : public IEngineEvents {
public:
    std::int32_t OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2, std::int32_t, std::int32_t,
                                    std::int32_t, const std::string& message) override {
        if (eType != codes::chan::Main) return 0;
        std::lock_guard<std::mutex> g(m_);
        if (p1 != codes::msg::Heartbeat) all_.push_back({p1, p2, message});
        return 0;
    }
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> g(m_);
        return all_;
    }
    bool has(int code) const {
        for (const auto& m : messages())
            if (m.code == code) return true;
        return false;
    }

private:
    mutable std::mutex m_;
    std::vector<Message> all_;
};

class EngineNet : public proctest::Session {
protected:
    void SetUp() override {
        Session::SetUp();
        shortTimeouts();
        TestService::Options o;
        o.tls = true;
        svc = std::make_unique<TestService>(root + "/svc", o);
        ::setenv("LUMORA_HTTP_CA_FILE", svc->certificate().c_str(), 1);
        writeSettings([](CConfig&) {});
    }
    void TearDown() override {
        std::string all = engineLog();
        for (const auto& out : outputs) all += out;
        expectNoSecrets(all, "the engine's log or lumora's output");
        svc.reset();
        for (const char* v : {"LUMORA_HTTP_CA_FILE", "LUMORA_UPDATE_FIRST_CHECK_MS"}) ::unsetenv(v);
        Session::TearDown();
    }

    // Settings of the test user: every host is the test service; edit adds more.
    template <typename F>
    void writeSettings(F edit) {
        CConfig c(CConfig::Program::Recorder);
        c.setBaseFolder(dataFolder);
        c.load();
        c.username = "anna";
        c.logonPwd = "secret-pw";
        c.uploadURL = svc->host();
        c.updateHost = svc->host();
        c.youtubeAccountHost = svc->host();
        c.youtubeUploadHost = svc->host();
        c.youtubeUsername = "anna";
        c.youtubePwd = "secret-pw";
        c.secureConnect = true;
        c.usageReport = 0;
        c.loglevel = "0123456789";
        edit(c);
        ASSERT_TRUE(c.save());
    }
    CConfig settings() const {
        CConfig c(CConfig::Program::Recorder);
        c.setBaseFolder(dataFolder);
        c.load();
        return c;
    }

    void startEngine() {
        enginePid_ = proctest::spawn({proctest::kRavelo}, root + "/ravelo.err");
        ASSERT_TRUE(proctest::waitUntil([&] { return proctest::doorListening(engineDoor); }, 20000));
    }

    proctest::RunResult lumora(std::vector<std::string> args, int timeoutMs = 120000) {
        args.insert(args.begin(), proctest::kLumora);
        auto r = proctest::run(args, timeoutMs);
        outputs.push_back(r.out + r.err);
        return r;
    }

    // A file of size bytes whose content tells every position apart.
    std::string makeFile(const std::string& name, std::size_t size) {
        const std::string path = root + "/" + name;
        std::string data(size, '\0');
        std::uint32_t x = 2463534242u;
        for (std::size_t i = 0; i < size; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data[i] = static_cast<char>(x);
        }
        if (size >= 3) data.replace(0, 3, "FLV");
        proctest::writeText(path, data);
        return path;
    }

    std::unique_ptr<TestService> svc;
    std::vector<std::string> outputs;
    pid_t enginePid_ = 0;
};

}  // namespace nettest
