#pragma once
// End-to-end recordings: the real engine (started through the controller), the
// private X server and PulseAudio of the test run, the `lumora` tool or a client
// made here that drives the engine as the recorder does, and ffprobe/ffmpeg to
// look at the files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/ProcessEnv.h"
#include "PrivateXServer.h"
#include "common/EngineCodes.h"
#include "common/client/CDoorConnection.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/config/CConfig.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/EncoderThread.h"
#include "media/AudioFixture.h"
#include "platform/Text.h"

namespace rectest {

using namespace codes;

// ffprobe's answer: one map per stream and the format's, keys as ffprobe names them.
struct Probe {
    bool ok = false;
    std::vector<std::map<std::string, std::string>> streams;
    std::map<std::string, std::string> format;

    const std::map<std::string, std::string>* stream(const std::string& type) const {
        for (const auto& s : streams)
            if (s.count("codec_type") && s.at("codec_type") == type) return &s;
        return nullptr;
    }
    double duration() const { return format.count("duration") ? std::atof(format.at("duration").c_str()) : -1; }
};

inline Probe probe(const std::string& file) {
    Probe p;
    auto r = proctest::run({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_format", file}, 30000);
    if (r.exitCode != 0) return p;
    std::istringstream in(r.out);
    std::string line;
    std::map<std::string, std::string>* cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "[STREAM]") {
            p.streams.emplace_back();
            cur = &p.streams.back();
        } else if (line == "[FORMAT]") {
            cur = &p.format;
        } else if (line.rfind("[/", 0) == 0) {
            cur = nullptr;
        } else if (cur) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) (*cur)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    p.ok = true;
    return p;
}

// The audio track decoded to mono 16-bit at rate.
inline std::vector<int16_t> decodeAudio(const std::string& file, int rate = 22050) {
    auto r = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1", "-ar",
                            std::to_string(rate), "-f", "s16le", "-"},
                           60000);
    std::vector<int16_t> s(r.out.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<std::uint8_t>(r.out[2 * i]) |
                                    (static_cast<std::uint8_t>(r.out[2 * i + 1]) << 8));
    return s;
}

// One picture at time t, as rgb24 of the file's size.
inline std::string decodeFrame(const std::string& file, double t) {
    auto r = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", file,
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                           60000);
    return r.out;
}

// The top-level box types of an MP4 file in file order ("ftyp", "moov", "moof",
// "mdat" ...); stops at a box that runs past the end.
inline std::vector<std::string> mp4Boxes(const std::string& file) {
    std::vector<std::string> out;
    const std::string d = proctest::readText(file);
    auto u8 = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(d[i])); };
    std::size_t pos = 0;
    while (pos + 8 <= d.size()) {
        std::uint64_t size = u8(pos) << 24 | u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
        if (size == 1 && pos + 16 <= d.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | u8(pos + 8 + static_cast<std::size_t>(i));
        } else if (size == 0) {
            size = d.size() - pos;
        }
        if (size < 8) break;
        out.push_back(d.substr(pos + 4, 4));
        pos += static_cast<std::size_t>(size);
    }
    return out;
}

// The engine shows its web address for 15 s at a random moment in every 45 to 90 s,
// in the bottom-right corner; pictures compared pixel for pixel leave that corner out.
inline bool inBrandingCorner(std::size_t x, std::size_t y, std::size_t width, std::size_t height) {
    return x + EncoderThread::kBrandingFromRight >= width && y + EncoderThread::kBrandingFromBottom >= height;
}

// The tags of an FLV file: codec ids and times as the file stores them.
struct FlvTags {
    bool ok = false;
    std::vector<int> videoCodecs, audioFormats;
    std::vector<std::uint32_t> videoTimes, audioTimes;  // ms
};

inline FlvTags readFlv(const std::string& file) {
    FlvTags t;
    const std::string d = proctest::readText(file);
    if (d.size() < 13 || d.compare(0, 3, "FLV") != 0) return t;
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
    std::size_t pos = (u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8)) + 4;
    while (pos + 11 <= d.size()) {
        const std::uint32_t type = u8(pos) & 0x1F;
        const std::uint32_t size = u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
        const std::uint32_t ts = (u8(pos + 7) << 24) | u8(pos + 4) << 16 | u8(pos + 5) << 8 | u8(pos + 6);
        if (pos + 11 + size > d.size()) break;
        if (size > 0 && type == 9) {
            t.videoCodecs.push_back(static_cast<int>(u8(pos + 11) & 0x0F));
            t.videoTimes.push_back(ts);
        } else if (size > 0 && type == 8) {
            t.audioFormats.push_back(static_cast<int>(u8(pos + 11) >> 4));
            t.audioTimes.push_back(ts);
        }
        pos += 11 + size + 4;
    }
    t.ok = true;
    return t;
}

// A client made here, as the recorder is: the engine's event receiver, posting
// commands and echoing status messages.
class Recorder {
public:
    Recorder() {
        CEngineClient::Options o;
        o.controllerProgram = HOLVAN_PATH;
        client_ = std::make_unique<CEngineClient>(nullptr, CEngineClient::MainCommandPoster{}, o);
        client_->setSink(std::make_shared<Sink>(queue_));
    }
    ~Recorder() {
        if (client_->isConnected() && client_->connection()->alive())
            enginecalls::shutDownServer(*client_->connection(), 0);
        client_->disconnect();
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool connect() { return client_->connect(); }
    bool alive() { return client_->isConnected() && client_->connection()->alive(); }
    void post(int command, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0) {
        enginecalls::postEngineCommand(*client_->connection(), command, p1, p2, p3, p4, {});
    }
    // A command with its text parameter (a path).
    void postText(int command, const std::string& parameter) {
        enginecalls::postEngineCommand(*client_->connection(), command, 0, 0, 0, 0, parameter);
    }

    // Waits for a main-channel message with the code (and status, for code 24),
    // echoing every status on the way as the recorder does. Nothing on time-out.
    std::optional<MessageRecord> await(int code, int statusCode = -1, int timeoutMs = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            MessageRecord m;
            while (queue_.pop(m)) {
                seen_.push_back(m);
                if (m.eType == chan::Main && m.code == msg::Status &&
                    m.p2 != status::RecorderStarted)
                    post(cmd::StatusEcho, m.p2);
                if (m.eType == chan::Main && m.code == code && (statusCode < 0 || m.p2 == statusCode))
                    return m;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return std::nullopt;
            queue_.event().wait(static_cast<int>(std::min<long long>(left, 200)));
        }
    }
    // Everything received so far on the main channel with the code.
    std::vector<MessageRecord> seen(int code) {
        MessageRecord m;
        while (queue_.pop(m)) seen_.push_back(m);
        std::vector<MessageRecord> out;
        for (const auto& r : seen_)
            if (r.eType == chan::Main && r.code == code) out.push_back(r);
        return out;
    }
    static std::string text(const MessageRecord& m) { return platform::utf16ToUtf8(m.message); }

    // The recorder's start: size, start, zoom off.
    void start() {
        post(cmd::SetRecordingSize, 0, 0);
        post(cmd::StartRecording, 0);
        post(cmd::StatusEcho, status::ZoomOff);
    }

private:
    class Sink : public IEngineEvents {
    public:
        explicit Sink(CoutboundQueue& q) : q_(q) {}
        std::int32_t OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2,
                                        std::int32_t p3, std::int32_t p4, std::int32_t flags,
                                        const std::string& message) override {
            q_.post(eType, p1, p2, p3, p4, flags, message);
            return 0;
        }

    private:
        CoutboundQueue& q_;
    };
    CoutboundQueue queue_{"RecorderTestQueue"};
    std::unique_ptr<CEngineClient> client_;
    std::vector<MessageRecord> seen_;
};

class RecordTest : public proctest::Session {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !audiotest::pulseAvailable())
            GTEST_SKIP() << "needs the test run's X server and PulseAudio (scripts/test)";
        proctest::Session::SetUp();
        // Each recording test gets an X server of its own: ctest runs tests side by
        // side, and another test's windows must never appear in this one's pictures
        // (nor this one's windows in theirs).
        savedDisplay_ = std::getenv("DISPLAY");
        xserver_ = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(xserver_->ok()) << "cannot start a private Xvfb";
        ::setenv("DISPLAY", xserver_->display().c_str(), 1);
        cfg_ = std::make_unique<CConfig>(CConfig::Program::Recorder);
        cfg_->setBaseFolder(dataFolder);
        cfg_->load();
        cfg_->frameMode = "gdi";
        cfg_->recordingDevice = std::to_string(std::max(0, audiotest::monitorIndex()));
        cfg_->lumfolder = root + "/videos";
        std::filesystem::create_directories(cfg_->lumfolder);
        cfg_->disableHotKeys = true;
        cfg_->loglevel = "12345";
        // These tests measure stretched pictures; the letterbox default has its own test.
        cfg_->preserveScaleRatio = false;
    }

    // Writes the settings the engine will load.
    void saveSettings() { ASSERT_TRUE(cfg_->save()); }
    std::string workFile() const { return cfg_->workFilePath(); }

    // Runs `lumora record` with the arguments; its result.
    proctest::RunResult lumoraRecord(std::vector<std::string> args, int timeoutMs = 90000) {
        args.insert(args.begin(), {lumoraPath(), "record"});
        return proctest::run(args, timeoutMs);
    }
    static std::string lumoraPath() { return proctest::kLumora; }

    void TearDown() override {
        proctest::Session::TearDown();
        xserver_.reset();
        ::setenv("DISPLAY", savedDisplay_.c_str(), 1);
    }

    std::unique_ptr<CConfig> cfg_;
    std::unique_ptr<PrivateXServer> xserver_;
    std::string savedDisplay_;
};

}  // namespace rectest
