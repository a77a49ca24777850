#pragma once
// Capture surroundings plus lookups of the client messages the RFB client sends.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFixture.h"
#include "common/EngineCodes.h"
#include "platform/Text.h"

class RfbFixture : public CaptureFixture {
protected:
    // Outbound messages gathered so far (kept across calls).
    std::vector<MessageRecord>& messages() {
        for (auto& m : drainOutbound()) seen_.push_back(m);
        return seen_;
    }
    // Waits up to timeoutMs for a status message (24) with the given code.
    const MessageRecord* waitStatus(int status, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            for (auto& m : messages())
                if (m.code == codes::msg::Status && m.p2 == status) return &m;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return nullptr;
    }
    int statusCount(int status) {
        int n = 0;
        for (auto& m : messages())
            if (m.code == codes::msg::Status && m.p2 == status) ++n;
        return n;
    }
    static std::string text(const MessageRecord& m) { return platform::utf16ToUtf8(m.message); }
    // The next frame-ready command; pointer-shape and move commands share the queues.
    bool nextFrameReady(cmdData& d, int timeoutMs = 5000) {
        while (nextCommand(encoderQueue, d, timeoutMs))
            if (d.command == codes::icmd::FrameReady) return true;
        return false;
    }

    std::vector<MessageRecord> seen_;
};
