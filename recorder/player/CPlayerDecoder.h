#pragma once
// The player's decoding thread: demuxes and decodes one media file with FFmpeg,
// converts pictures to the display size and sound to 16-bit PCM, and hands whole
// pictures and sound blocks to the player through two bounded queues. A seek
// raises the serial number; everything of an older serial is stale.
#include <QImage>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recorder/player/PlayerQueue.h"

namespace player {

struct MediaInfo {
    int width = 0;
    int height = 0;
    double duration = 0;  // seconds; 0 when the container does not say
    double frameRate = 0;
    bool hasSound = false;
    int sampleRate = 0;  // of the PCM the decoder hands out
    int channels = 0;    // 1 or 2
};

struct VideoPicture {
    int serial = 0;
    double pts = 0;  // seconds from the start of the file
    QImage image;    // RGB32 at the display size; shared, so copies are cheap
    bool end = false;
};

struct SoundBlock {
    int serial = 0;
    double pts = 0;
    std::vector<std::uint8_t> pcm;  // interleaved S16
    bool end = false;
};

class MediaOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CPlayerDecoder {
public:
    // Opens the file and its decoders; MediaOpenError when it is no playable video.
    explicit CPlayerDecoder(const std::string& path);
    ~CPlayerDecoder();  // stops and joins the thread
    CPlayerDecoder(const CPlayerDecoder&) = delete;
    CPlayerDecoder& operator=(const CPlayerDecoder&) = delete;

    const MediaInfo& info() const { return info_; }
    void start();
    void stop();
    // Any thread: from now on only pictures and sound at or after this time.
    void seek(double seconds);
    int serial() const { return serial_.load(); }
    // The size pictures are converted to (the player's picture area).
    void setOutputSize(int width, int height);

    PlayerQueue<VideoPicture>& pictures() { return pictures_; }
    PlayerQueue<SoundBlock>& sound() { return sound_; }

private:
    struct Media;
    void run();
    void doSeek(double target);
    void decodeVideo(double dropBefore, int serial);
    void decodeSound(double dropBefore, int serial);
    void emitPicture(double pts, int serial);

    std::unique_ptr<Media> media_;
    MediaInfo info_;
    // A 1080p picture is 8 MB: three keep the display fed without hoarding memory.
    PlayerQueue<VideoPicture> pictures_{3};
    // Blocks are one decoded packet (~26 ms of MP3): 40 is about a second ahead.
    PlayerQueue<SoundBlock> sound_{40};
    std::atomic<bool> stop_{false};
    std::atomic<int> serial_{0};
    std::mutex seekMutex_;
    double seekTarget_ = 0;
    std::atomic<int> outWidth_{0}, outHeight_{0};
    std::thread thread_;
};

}  // namespace player
