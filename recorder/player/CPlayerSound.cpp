/*
 * Plays the decoder's sound blocks through the platform's audio output on a thread of its own, and
 * keeps the player's clock set to the sound actually heard. start() runs the loop, and setPaused()
 * both holds the loop and pauses the output. flush() is used after a seek, and stop() joins the
 * thread before closing the output. finished_ is set at the current serial's end block, or on any
 * failure.
 */
#include "recorder/player/CPlayerSound.h"

#include <algorithm>
#include <stdexcept>

#include "common/log/Log.h"
#include "platform/AudioPlayback.h"

namespace player {
namespace {
// How long one wait for room in the server's buffer may take before the thread
// looks at its stop, pause and seek requests again.
constexpr int kWriteWaitMs = 50;
}  // namespace

CPlayerSound::CPlayerSound(CPlayerDecoder& decoder, PlayerClock& clock, bool muted)
    : decoder_(decoder), clock_(clock), muted_(muted), out_(std::make_unique<platform::AudioPlayback>()) {
    const MediaInfo& info = decoder.info();
    platform::AudioFormat format;
    format.channels = info.channels;
    format.bitsPerSample = 16;
    format.samplesPerSecond = info.sampleRate;
    // Turns bytes written into seconds of sound for the clock anchor below.
    bytesPerSecond_ = format.bytesPerSecond();
    const platform::AudioStatus s = out_->open(format, "Lumora player");
    if (!s.ok()) throw std::runtime_error("the sound server refused the player's stream: " + s.detail);
}

CPlayerSound::~CPlayerSound() { stop(); }

void CPlayerSound::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void CPlayerSound::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The thread may be inside writeSome's wait rather than on wake_, so the output is woken too.
    out_->wake();
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, so the thread never writes to a closed output.
    out_->close();
}

void CPlayerSound::setPaused(bool paused) {
    {
        std::lock_guard lk(mutex_);
        paused_ = paused;
    }
    wake_.notify_all();
    const platform::AudioStatus s = out_->setPaused(paused);
    if (!s.ok()) logLine(2, "CPlayerSound - pausing the sound failed: " + s.detail);
}

void CPlayerSound::flush() {
    // A failed sound stays finished; a working one is finished again only at its new end block.
    if (!failed_) finished_ = false;
    out_->flush();
    wake_.notify_all();
}

bool CPlayerSound::waitWhilePaused() {
    std::unique_lock lk(mutex_);
    wake_.wait(lk, [&] { return stop_ || !paused_; });
    return !stop_;
}

void CPlayerSound::run() {
    try {
        SoundBlock block;
        while (!stop_) {
            if (!waitWhilePaused()) break;
            if (!decoder_.sound().pop(block, std::chrono::milliseconds(kWriteWaitMs))) continue;
            // Blocks decoded before the latest seek are dropped unplayed.
            if (block.serial != decoder_.serial()) continue;
            if (block.end) {
                out_->drain();
                // Checked again because a seek during the drain makes this end stale.
                if (block.serial == decoder_.serial()) finished_ = true;
                continue;
            }
            // Muted sound is still written as silence, so the output's pace keeps anchoring the
            // clock.
            if (muted_) std::fill(block.pcm.begin(), block.pcm.end(), std::uint8_t{0});
            std::size_t done = 0;
            while (done < block.pcm.size() && !stop_ && block.serial == decoder_.serial()) {
                if (!waitWhilePaused()) break;
                std::size_t written = 0;
                const platform::AudioStatus s =
                    out_->writeSome(block.pcm.data() + done, block.pcm.size() - done, written, kWriteWaitMs);
                if (!s.ok()) throw std::runtime_error("sound output failed: " + s.detail);
                done += written;
                // Nothing written means the wait ran out: the loop looks at stop, pause and seek
                // again.
                if (written == 0) continue;
                std::uint64_t latency = 0;
                out_->latency(latency);
                // For example, at 44100 Hz stereo (176400 bytes/s), pts 10.0 and 17640 bytes done
                // give 10.1 s. With 50000 µs of latency, the clock is set to 10.05 s.
                const double writtenEnd = block.pts + static_cast<double>(done) / bytesPerSecond_;
                if (block.serial == decoder_.serial()) clock_.anchor(writtenEnd - static_cast<double>(latency) / 1e6);
            }
        }
    } catch (const std::exception& e) {
        // Without sound the clock runs on by itself: the picture goes on.
        logLine(2, std::string("CPlayerSound::run - ") + e.what());
        failed_ = true;
        finished_ = true;
    }
}

}  // namespace player
