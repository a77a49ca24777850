#pragma once
// A hook thread on a private X server, the engine's queue registry pointing at
// the test's own main and encoder queues, and real input injected with XTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/log/CLogger.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/CHookThread.h"
#include "engine/core/CServerShared.h"
#include "PrivateXServer.h"
// Last: Xlib's macros.
#include "XInject.h"

// One internal command as the tests compare it (the text is always empty).
struct Rec {
    int origin = 0, command = 0, p1 = 0, p2 = 0;
    bool operator==(const Rec&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Rec& r) {
    return o << "(" << r.origin << "/" << r.command << " " << r.p1 << "," << r.p2 << ")";
}

// Records the hooks produce.
inline Rec hotKey(int vk, int mods) { return {codes::origin::Hooks, codes::icmd::HotKey, vk, mods}; }
inline Rec typing() { return {codes::origin::Hooks, codes::icmd::KeyReleased, 0, 0}; }
inline Rec button(int message) { return {codes::origin::Hooks, codes::icmd::MouseButton, message, 0}; }

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The log lines written since it was made: earlier tests of the same process
// leave theirs in the logger's ring of recent lines.
class LogWindow {
public:
    LogWindow() : mark_("--- log window " + std::to_string(counter()++) + " ---") { logLine(5, mark_); }
    std::string lines() const {
        const std::string all = CLogger::instance().recentLines();
        const auto at = all.rfind(mark_);
        return at == std::string::npos ? all : all.substr(at);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string mark_;
};

inline std::vector<Rec> takeAll(CcmdQueue& q) {
    std::vector<Rec> out;
    cmdData d;
    while (q.pop(d)) {
        EXPECT_TRUE(d.text.empty());
        out.push_back({d.origin, d.command, d.p1, d.p2});
    }
    return out;
}

class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY unset: run through scripts/test";
        server = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(server->ok()) << "cannot start a private Xvfb";
        savedDisplay = std::getenv("DISPLAY");
        ::setenv("DISPLAY", server->display().c_str(), 1);
        CLogger::instance().start(logDir.path(), "0123456789");
        ASSERT_TRUE(CServerShared::instance().registerQueues(&mainQueue, &encoderQueue));
        MessageRecord m;
        while (CoutboundQueue::instance().pop(m)) {}
        inject = std::make_unique<XInject>();
        ASSERT_TRUE(inject->ok()) << "no XTest on " << server->display();
    }

    void TearDown() override {
        hooks.reset();
        inject.reset();
        server.reset();
        CServerShared::instance().registerQueues(nullptr, nullptr);
        if (!savedDisplay.empty()) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    }

    // The hooks post to the process's registry (the fixture's queues) and outbound queue.
    static HookTargets targets() { return {CServerShared::instance(), CoutboundQueue::instance()}; }

    // A hook thread whose hooks both listen.
    void startHooks() {
        hooks = std::make_unique<CHookThread>(config, targets());
        ASSERT_TRUE(hooks->Start());
        ASSERT_TRUE(waitUntil([&] { return hooks->Mouse().Installed() || hooks->Exited(); }, 10000));
        ASSERT_TRUE(hooks->Mouse().Installed()) << CLogger::instance().recentLines();
        rightUpsBefore = inject->releases(3);
        rightUpsSeen = 0;
    }

    // Waits until everything injected so far has passed the hooks, then collects
    // what they produced. A right click goes in last as a marker: the hooks handle
    // events in order, so once as many right releases came out as went in since the
    // hooks started, nothing earlier is still on its way.
    void settle() {
        inject->click(3);
        const int rightUps = inject->releases(3) - rightUpsBefore;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (const Rec& r : takeAll(encoderQueue)) {
                encoderGot.push_back(r);
                if (r == button(codes::mouse::RightUp)) ++rightUpsSeen;
            }
            if (rightUpsSeen >= rightUps) {
                const std::vector<Rec> marker{button(codes::mouse::RightDown), button(codes::mouse::RightUp)};
                EXPECT_TRUE(encoderGot.size() >= 2 &&
                            std::equal(marker.begin(), marker.end(), encoderGot.end() - 2));
                encoderGot.resize(encoderGot.size() >= 2 ? encoderGot.size() - 2 : 0);
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "the hooks never passed the marker click on";
                break;
            }
            encoderQueue.event().wait(static_cast<int>(left.count()));
        }
        for (const Rec& r : takeAll(mainQueue)) mainGot.push_back(r);
        MessageRecord m;
        while (CoutboundQueue::instance().pop(m)) messagesGot.emplace_back(m.eType, m.code);
    }

    void clearGot() {
        mainGot.clear();
        encoderGot.clear();
        messagesGot.clear();
    }

    std::unique_ptr<PrivateXServer> server;
    std::string savedDisplay;
    TempDir logDir;
    CConfig config;  // defaults: zoom F9 (120), pause F10 (121), zoom lock Shift+F9 (376), annotation Shift+F12 (379)
    CcmdQueue mainQueue{"TestMainCmdQueue"};
    CcmdQueue encoderQueue{"TestEncoderQueue"};
    std::unique_ptr<XInject> inject;
    std::unique_ptr<CHookThread> hooks;
    int rightUpsBefore = 0, rightUpsSeen = 0;
    std::vector<Rec> mainGot, encoderGot;
    std::vector<std::pair<int, int>> messagesGot;  // (eType, code)
};
