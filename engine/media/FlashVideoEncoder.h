#pragma once
// Writer of the recording's media file: one video stream, optionally one audio stream,
// FLV (Screen Video or Sorenson H.263 with MP3) or AVI (HuffYUV or Motion JPEG with MP2).
//
// Order of use (one file per writer, one thread at a time):
//   FlashVideoEncoder w;
//   AVFrame* pic = w.open_video(profile.videoCodec, width, height, profile.videoBitRate,
//                               frameRate, 6 * frameRate, FlashVideoEncoder::kSourcePixelFormat,
//                               maxQuantizer);
//   (or with FlashVideoEncoder::CodecPixelFormat(profile.videoCodec): the caller then
//   fills the codec's own planes and the writer converts nothing)
//   int frameBytes = 0;
//   int16_t* samples = w.open_audio(profile.audioCodec, 64000, rate, channels, frameBytes);  // optional
//   w.open_flv_file(path);
//   ... fill pic (in the pixel format given to open_video: packed BGR24 in data[0], rows
//       linesize[0] bytes apart, for kSourcePixelFormat) and
//       w.write_video_frame(pic, micros) / w.write_repeated_frame(pic);
//   ... fill `samples` with frameBytes bytes of interleaved 16-bit PCM and w.write_audio_frame(samples);
//   w.close_flv_file();
// Every failure throws UException with the texts of the writer's log/messages.
// The destructor finishes a file whose header was written (trailer included), so a
// recording that ends by an exception is still playable.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "engine/media/AviLiveHeader.h"
#include "platform/FileSync.h"

struct AVFrame;
struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;
struct SwsContext;
struct SwrContext;
struct AVAudioFifo;
struct AVBufferRef;

// Replay state changes during a voice-over, oldest first: (voice-over time in seconds,
// 0 = the replay was paused, 1 = it was resumed).
using VoiceOverMap = std::deque<std::pair<double, int>>;

// What getVideoSize reports: length in whole seconds, picture size in pixels.
struct VideoSizeInfo {
    int length = 0;
    int width = 0;
    int height = 0;
};

// One of the four recording profiles: chosen by `alternateEncoding` and `compression`.
struct FlvProfile {
    int videoCodec = AV_CODEC_ID_FLV1;   // AVCodecID
    int videoBitRate = 400000;           // bit/s; 0 for the lossless codecs
    int audioCodec = AV_CODEC_ID_MP3;    // AVCodecID
    int audioBitRate = 64000;            // bit/s
    const char* extension = ".flv";      // work file extension (".flv", ".avi" or ".mp4")

    static FlvProfile choose(bool alternateEncoding, const std::string& compression);
    // H.264 + AAC in MP4.
    static FlvProfile mp4();
};

class FlashVideoEncoder {
public:
    // The usual format of the pictures handed to the writer: packed 24-bit BGR, converted
    // to the codec's format on every write_video_frame.
    static constexpr int kSourcePixelFormat = AV_PIX_FMT_BGR24;
    // The codec's own pixel format (an AVPixelFormat) for a profile's video codec, or
    // AV_PIX_FMT_NONE for a codec no profile uses: BGR24 for Screen Video, YUV 4:2:0 for
    // Sorenson H.263, full-range YUV 4:2:0 (YUVJ420P) for Motion JPEG, RGB32 for HuffYUV.
    // Pictures handed over in this format are encoded as they are, with no conversion.
    static int CodecPixelFormat(int codecId);
    // Audio bit rate of every profile.
    static constexpr int kAudioBitRate = 64000;

    FlashVideoEncoder();
    virtual ~FlashVideoEncoder();
    FlashVideoEncoder(const FlashVideoEncoder&) = delete;
    FlashVideoEncoder& operator=(const FlashVideoEncoder&) = delete;

    // Adds the video stream and opens its encoder. codecId is an AVCodecID, srcPixFmt an
    // AVPixelFormat: the format of the pictures the caller will hand over, either
    // kSourcePixelFormat or CodecPixelFormat(codecId). Returns the picture the caller writes
    // its frames into; it stays owned by the writer and keeps its address until close.
    AVFrame* open_video(int codecId, int width, int height, int bitRate, int frameRate,
                        int gopSize, int srcPixFmt, int maxQuantizer);

    // Adds the audio stream and opens its encoder for interleaved 16-bit PCM at the
    // device's sample rate and channel count. frameBytes receives the size of the
    // returned sample buffer (one codec frame of input samples × channels × 2).
    int16_t* open_audio(int codecId, int bitRate, int sampleRate, int channels, int& frameBytes);

    // Chooses the container from the extension (FLV when unknown), opens the file and
    // writes the header. Returns the header's FFmpeg result (>= 0).
    int open_flv_file(const std::string& path);

    // Encodes one picture. timestampMicros: microseconds since the start of the recording
    // without paused time, or -1 when unknown. For the FLV codecs the first frame is at 0
    // and every later frame at its own timestamp; AVI frames are timed by frame count.
    void write_video_frame(AVFrame* picture, int64_t timestampMicros);

    // One frame period in which the picture did not change: the FLV codecs only move
    // the video clock on; the AVI codecs store the picture again.
    void write_repeated_frame(AVFrame* picture);

    // At the end of a recording: when the FLV codecs stored no picture for the last
    // repeated frame periods (a still screen), stores this picture once more at the
    // start of the last period, so the file lasts as long as the video clock. Does
    // nothing when the last period already holds a stored picture, or for AVI.
    void write_closing_frame(AVFrame* picture);

    // Encodes one frame of samples from the buffer returned by open_audio.
    void write_audio_frame(const int16_t* samples);

    // Current time of each stream in seconds (0 when the stream does not exist):
    // video = time of the last frame + one frame period (or of the repeated frames),
    // audio = samples handed over / sample rate.
    double audio_time() const;
    double video_time() const;
    // Seconds of sound at the start of the audio stream that come before the first
    // sample handed over: the encoder's own delay (LAME's priming, 1105 samples), which
    // the stream keeps. The sample handed over at audio_time() t is heard at
    // t + audio_delay() in the file.
    double audio_delay() const;

    // Hands everything written so far to the file and starts its writeback. Runs by
    // itself about once a second while packets are written (then leaving in the
    // interleaving queue what waits for the sound of its time), so a killed engine
    // leaves a file that plays up to about a second before the kill, or the sound's
    // delay when that is longer.
    void flush();

    // True once a write to the open file has failed; FFmpeg's output keeps the first
    // error, so nothing written after it reaches the file.
    bool write_failed() const;

    // Drains the encoders, writes the trailer (only when the header was written) and
    // closes the file. Returns the trailer's FFmpeg result (0 when none was written).
    int close_flv_file();

    // Count of pictures handed to write_video_frame (repeated FLV frames not included).
    int64_t frame_count() const { return m_frameCount; }
    bool has_audio() const { return m_audioCtx != nullptr; }
    bool has_video() const { return m_videoCtx != nullptr; }

    // ---- Editing (FLV files; each call uses a fresh writer, one file per writer) ----
    // Every editing operation throws UException with the collected error text; the
    // result files are written beside their target under a temporary name and renamed
    // into place only when complete, so a failure never touches an existing target.

    // make_segment's answer when no key frame follows the start mark: the segment then
    // holds everything from the start mark to the end of the source.
    static constexpr int64_t kNoKeyFrame = INT64_MAX;

    // Re-encodes the stretch from startMs up to the next video key frame of `source`
    // into `segmentPath`, timed from the start mark (the picture showing at the start
    // mark comes first). Returns the dts (ms) of that key frame, or kNoKeyFrame.
    int64_t make_segment(const std::string& source, const std::string& segmentPath, int startMs);

    // Writes `target`: the packets of `segmentPath` (cut at endMs - startMs), then the
    // packets of `source` from keyFrameDts (as returned by make_segment) up to endMs,
    // shifted so that the key frame keeps its distance from the start mark.
    void trim_flv_file(const std::string& source, const std::string& target, const std::string& segmentPath,
                       int64_t keyFrameDts, int startMs, int endMs);

    // Writes `target`: the video packets of `video`, delayed by the time the replay was
    // paused along `map`, with the MP3 packets of `voiceOver` as the only sound.
    void merge_flv_files_with_map(const std::string& video, const std::string& voiceOver,
                                  const std::string& target, VoiceOverMap map);

    // Length (whole seconds), width and height of a media file. On failure returns false
    // and, unless quiet, sends the error text to the client as message 33; logs it always.
    static bool getVideoSize(const std::string& path, bool quiet, VideoSizeInfo& info);

private:
    struct CodecCtxFree { void operator()(AVCodecContext* c) const; };
    struct FrameFree { void operator()(AVFrame* f) const; };
    struct PacketFree { void operator()(AVPacket* p) const; };
    struct SwsFree { void operator()(SwsContext* s) const; };
    struct SwrFree { void operator()(SwrContext* s) const; };
    struct FifoFree { void operator()(AVAudioFifo* f) const; };
    struct FormatFree { void operator()(AVFormatContext* f) const; };
    struct BufferFree { void operator()(AVBufferRef* b) const; };

    // h264_vaapi on the first render node that opens it, or null (then libx264).
    std::unique_ptr<AVCodecContext, CodecCtxFree> openVaapi(int width, int height, int frameRate, int gopSize);
    // The 4:2:0 picture uploaded to the VA-API device.
    AVFrame* toHardware(AVFrame* picture);

    bool isFlvVideoCodec() const;
    void encodeVideo(AVFrame* frame, int64_t clockUnits);
    void encodeAudio(AVFrame* frame);
    void drainVideo(int64_t pts);
    void drainAudio();
    void writePacket(AVPacket* pkt, const char* failureText);
    void pumpAudioFifo(bool flush);
    void finishFile() noexcept;
    void releaseCodecs() noexcept;
    void flushIfDue();
    // The flush; emptyQueue: also what the interleaving still holds.
    void handOn(bool emptyQueue);

    std::unique_ptr<AVFormatContext, FormatFree> m_fmt;
    std::unique_ptr<AVCodecContext, CodecCtxFree> m_videoCtx;
    std::unique_ptr<AVCodecContext, CodecCtxFree> m_audioCtx;
    int m_videoStream = -1;
    int m_audioStream = -1;
    bool m_headerWritten = false;
    bool m_fileOpen = false;
    bool m_mp4 = false;  // fragmented MP4 work file, finished on close
    std::string m_fileName;
    platform::FileSync m_sync;
    std::chrono::steady_clock::time_point m_lastFlush{};
    AviLiveHeader m_aviLive;
    std::vector<int64_t> m_packetsWritten;  // per stream, handed to the muxer

    // Video
    std::unique_ptr<AVFrame, FrameFree> m_picture;      // source format, caller fills it
    std::unique_ptr<AVFrame, FrameFree> m_tmpPicture;   // codec format, when it differs
    std::unique_ptr<SwsContext, SwsFree> m_sws;
    // VA-API: the device, its picture pool, the NV12 picture uploaded and the last upload.
    std::unique_ptr<AVBufferRef, BufferFree> m_hwDevice;
    std::unique_ptr<AVBufferRef, BufferFree> m_hwFrames;
    std::unique_ptr<AVFrame, FrameFree> m_nv12;
    std::unique_ptr<SwsContext, SwsFree> m_hwSws;
    std::unique_ptr<AVFrame, FrameFree> m_hwPicture;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    int m_srcPixFmt = AV_PIX_FMT_NONE;
    int m_frameRate = 0;
    int64_t m_frameCount = 0;
    int64_t m_codecPts = 0;            // picture number handed to the codec
    // Video clock in units of 1 / (1e6 × frame rate) s: a frame period is exactly 1e6 units,
    // a microsecond exactly frameRate units.
    int64_t m_videoClock = 0;
    int64_t m_lastVideoPts = INT64_MIN;  // in the stream time base, keeps packets increasing
    int64_t m_pendingClock = 0;        // clock of the picture just sent to the codec
    int64_t m_lastStoredClock = -1;    // clock of the last picture sent to the codec

    // Audio
    std::unique_ptr<int16_t[]> m_sampleBuffer;
    int m_inputSamples = 0;            // samples per channel in one input block
    int m_inputRate = 0;
    int m_inputChannels = 0;
    int64_t m_samplesIn = 0;           // input samples per channel handed over
    int64_t m_samplesEncoded = 0;      // codec-rate samples sent to the encoder (frame pts)
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    std::unique_ptr<AVAudioFifo, FifoFree> m_fifo;
    std::unique_ptr<AVFrame, FrameFree> m_audioFrame;
};
