#pragma once
// Engine surroundings for mirror tests (logger, private queues, settings put
// back; see the capture tests' fixture), a private config folder for the
// mirror's removal marker, and a fake change buffer laid out as the mirror
// writes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "capture/CaptureFixture.h"
#include "common/EngineCodes.h"

class MirrorFixture : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        const char* old = std::getenv("XDG_CONFIG_HOME");
        hadConfigHome = old != nullptr;
        if (old) savedConfigHome = old;
        ::setenv("XDG_CONFIG_HOME", configHome.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadConfigHome)
            ::setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        CaptureFixture::TearDown();
    }

    // The next frame-ready; pointer commands share the encoder queue.
    bool nextFrameReady(cmdData& d, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !nextCommand(encoderQueue, d, static_cast<int>(left))) return false;
            if (d.command == codes::icmd::FrameReady) return true;
        }
    }
    // Frame-ready commands that arrive within ms.
    std::vector<cmdData> frameReadiesWithin(int ms) {
        std::vector<cmdData> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        cmdData d;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return out;
            if (nextCommand(encoderQueue, d, static_cast<int>(left)) &&
                d.command == codes::icmd::FrameReady)
                out.push_back(d);
        }
    }

    static std::int32_t origin(int left, int top) { return (left << 16) + top; }
    static std::int32_t extent(int width, int height) { return (width << 16) + height; }

    static int statusCount(const std::vector<MessageRecord>& msgs, int status) {
        int n = 0;
        for (const auto& m : msgs)
            if (m.eType == 0 && m.code == codes::msg::Status && m.p2 == status) ++n;
        return n;
    }

    TempDir configHome;
    std::string savedConfigHome;
    bool hadConfigHome = false;
};

// A change buffer as the mirror lays it out: counter, then 20000 records of 52 bytes.
class FakeRing {
public:
    static constexpr std::uint32_t kRecords = 20000;
    FakeRing() : words_(1 + 13 * kRecords, 0) {}

    const void* address() const { return words_.data(); }
    void put(std::uint32_t index, std::uint32_t type, int l, int t, int r, int b) {
        std::uint32_t* rec = &words_[1 + 13 * index];
        rec[0] = type;
        rec[1] = static_cast<std::uint32_t>(l);
        rec[2] = static_cast<std::uint32_t>(t);
        rec[3] = static_cast<std::uint32_t>(r);
        rec[4] = static_cast<std::uint32_t>(b);
    }
    // Publishes the counter after the records, as the mirror does.
    void setCounter(std::uint32_t w) { __atomic_store_n(&words_[0], w, __ATOMIC_RELEASE); }
    std::uint32_t counter() const { return __atomic_load_n(&words_[0], __ATOMIC_ACQUIRE); }

private:
    std::vector<std::uint32_t> words_;
};
