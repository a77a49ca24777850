#pragma once
// Engine surroundings for capture tests: the process logger writing every level
// into a private folder, private main and encoder queues in the registry, an
// empty outbound queue, and the settings put back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TempDir.h"
#include "common/config/CConfig.h"
#include "common/log/CLogger.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"

class CaptureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::instance().start(logDir.path(), "0123456789");
        ASSERT_TRUE(CServerShared::instance().registerQueues(&mainQueue, &encoderQueue));
        drainOutbound();
        savedRate = CConfig::instance().frameRate;
        savedHalo = CConfig::instance().recordMouseHalo;
    }
    void TearDown() override {
        CServerShared::instance().registerQueues(nullptr, nullptr);
        CConfig::instance().frameRate = savedRate;
        CConfig::instance().recordMouseHalo = savedHalo;
        drainOutbound();
    }

    static std::vector<MessageRecord> drainOutbound() {
        std::vector<MessageRecord> out;
        MessageRecord m;
        while (CoutboundQueue::instance().pop(m)) out.push_back(m);
        return out;
    }

    // Next command on a queue, waiting up to timeoutMs.
    static bool nextCommand(CcmdQueue& q, cmdData& out, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (q.pop(out)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            q.event().wait(static_cast<int>(left.count()));
        }
    }

    static void drain(CcmdQueue& q) {
        cmdData d;
        while (q.pop(d)) {
        }
    }

    // How many times the log holds a line ending in text.
    static int logCount(const std::string& text) {
        const std::string all = CLogger::instance().recentLines();
        int n = 0;
        for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
        return n;
    }

    TempDir logDir;
    CcmdQueue mainQueue{"MainCmdQueueEvent"};
    CcmdQueue encoderQueue{"EncoderThreadCommandEvent"};
    std::string savedRate;
    bool savedHalo = true;
};
