#pragma once
// Helpers for the editing tests: recordings with a chosen key-frame interval, a voice-over
// file, packet lists read with libavformat, decoded pictures and messages to the client.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlvWriterFixture.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/FlashVideoEncoder.h"
#include "platform/Text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace edittest {

struct Clip {
    int codec = AV_CODEC_ID_FLV1;
    int frames = 60;
    int frameRate = 10;
    int gopFrames = 20;
    int audioRate = 44100;  // 0: no sound
    double toneHz = 440;
};

// A recording like the encoder thread's, with key frames every gopFrames pictures.
inline void makeRecording(const std::string& file, const Clip& c) {
    FlashVideoEncoder w;
    AVFrame* pic = w.open_video(c.codec, 320, 240, c.codec == AV_CODEC_ID_FLV1 ? 400000 : 0, c.frameRate,
                                c.gopFrames, FlashVideoEncoder::kSourcePixelFormat, 4);
    int frameBytes = 0;
    int16_t* samples = c.audioRate ? w.open_audio(AV_CODEC_ID_MP3, 64000, c.audioRate, 2, frameBytes) : nullptr;
    w.open_flv_file(file);
    flvtest::Tone tone;
    tone.freq = c.toneHz;
    tone.rate = c.audioRate;
    const int64_t period = 1000000 / c.frameRate;
    for (int i = 0; i < c.frames; ++i) {
        flvtest::paintPicture(pic, i);
        w.write_video_frame(pic, i * period);
        while (samples && w.audio_time() < w.video_time()) {
            tone.fill(samples, frameBytes);
            w.write_audio_frame(samples);
        }
    }
    ASSERT_GE(w.close_flv_file(), 0);
}

// A sound-only FLV like the voice-over recorder's.
inline void makeVoiceOver(const std::string& file, double seconds, double toneHz) {
    FlashVideoEncoder w;
    int frameBytes = 0;
    int16_t* samples = w.open_audio(AV_CODEC_ID_MP3, 64000, 44100, 2, frameBytes);
    w.open_flv_file(file);
    flvtest::Tone tone;
    tone.freq = toneHz;
    while (w.audio_time() < seconds) {
        tone.fill(samples, frameBytes);
        w.write_audio_frame(samples);
    }
    ASSERT_GE(w.close_flv_file(), 0);
}

struct Pkt {
    int64_t dts = 0;  // ms
    bool key = false;
    std::string data;
};

// The packets of the first stream of a type, in file order.
inline std::vector<Pkt> readPackets(const std::string& file, AVMediaType type) {
    std::vector<Pkt> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const int index = av_find_best_stream(ctx, type, -1, -1, nullptr, 0);
        AVPacket* p = av_packet_alloc();
        while (index >= 0 && av_read_frame(ctx, p) >= 0) {
            if (p->stream_index == index) {
                Pkt k;
                k.dts = av_rescale_q(p->dts, ctx->streams[index]->time_base, AVRational{1, 1000});
                k.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
                k.data.assign(reinterpret_cast<const char*>(p->data), static_cast<size_t>(p->size));
                out.push_back(std::move(k));
            }
            av_packet_unref(p);
        }
        av_packet_free(&p);
    }
    avformat_close_input(&ctx);
    return out;
}

// Every picture of the file as packed BGR24 (320x240), decoded by ffmpeg.
inline std::vector<std::string> decodePictures(const std::string& file) {
    const std::string raw = flvtest::run("ffmpeg -v error -i " + flvtest::quote(file) +
                                         " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
    const size_t size = 320 * 240 * 3;
    std::vector<std::string> pics;
    for (size_t at = 0; at + size <= raw.size(); at += size) pics.push_back(raw.substr(at, size));
    return pics;
}

inline double meanAbsDiff(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(static_cast<uint8_t>(a[i])) - int(static_cast<uint8_t>(b[i])));
    return sum / double(a.size());
}

// Drops what earlier tests left on the process's outbound queue.
inline void drainMessages() {
    MessageRecord m;
    while (CoutboundQueue::instance().pop(m)) {
    }
}

inline std::vector<MessageRecord> takeMessages() {
    std::vector<MessageRecord> out;
    MessageRecord m;
    while (CoutboundQueue::instance().pop(m)) out.push_back(m);
    return out;
}

inline std::string textOf(const MessageRecord& m) { return platform::utf16ToUtf8(m.message); }

}  // namespace edittest
