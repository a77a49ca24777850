#pragma once
// The player's sound thread: takes the decoder's sound blocks, writes them to the
// sound server and anchors the player's clock at the time being heard.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "recorder/player/CPlayerDecoder.h"
#include "recorder/player/PlayerClock.h"

namespace platform {
class AudioPlayback;
}

namespace player {

class CPlayerSound {
public:
    // Opens the playback stream; throws std::runtime_error when the server refuses.
    CPlayerSound(CPlayerDecoder& decoder, PlayerClock& clock, bool muted);
    ~CPlayerSound();  // stops and joins
    CPlayerSound(const CPlayerSound&) = delete;
    CPlayerSound& operator=(const CPlayerSound&) = delete;

    void start();
    void stop();
    void setPaused(bool paused);
    // After a seek: drop what the server still holds.
    void flush();
    // The end block has been played out.
    bool finished() const { return finished_.load(); }
    // The sound thread gave up (the server went away).
    bool failed() const { return failed_.load(); }

private:
    void run();
    bool waitWhilePaused();

    CPlayerDecoder& decoder_;
    PlayerClock& clock_;
    bool muted_;
    std::unique_ptr<platform::AudioPlayback> out_;
    int bytesPerSecond_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool paused_ = true;
    std::thread thread_;
};

}  // namespace player
