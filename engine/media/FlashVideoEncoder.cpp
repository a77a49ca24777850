// Recording side of the media writer: codecs opened first, container and streams when
// the file is opened, pictures and sound encoded with real recording timestamps.
// Pipeline per picture:  picture -> (swscale, only when the caller's format is not the
// codec's) -> codec picture -> packet -> muxer.
// Pipeline per sound block: s16 interleaved -> (swresample) -> FIFO -> codec frames -> muxer.
#include "engine/media/FlashVideoEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/UException.h"
#include "common/log/Log.h"
#include "engine/media/RecordingRecovery.h"

namespace {

// The video clock counts 1 / (kClockPerFrame × frame rate) seconds, so that both a frame
// period and a microsecond are whole numbers of units.
constexpr int64_t kClockPerFrame = 1000000;

// Screen Video stores block sizes in 12 bits.
constexpr int kFlashSvMaxSide = 4095;

// FLV's sound header has room for these MP3 rates only.
constexpr std::array<int, 3> kFlvMp3Rates = {44100, 22050, 11025};

// FLV codec identifiers stored as codec tags.
constexpr unsigned kFlvTagH263 = 2;
constexpr unsigned kFlvTagScreenVideo = 3;
constexpr unsigned kFlvTagMp3 = 2;

// How much a killed engine may lose: packets waiting in the muxer's interleaving
// queue or the file buffer are handed to the file at least this often.
constexpr auto kFlushInterval = std::chrono::seconds(1);
// The muxer's interleaving waits for the slower stream at most this long (µs): sound
// from a source that delivers in bursts (up to two seconds late) still finds the
// pictures of its time waiting, so the file keeps them together. A prompt source
// keeps the queue to its latency.
constexpr int64_t kMaxInterleaveMicros = 3000000;

// H.264 for screen content: a constant quality that keeps small text sharp, a preset
// that keeps up with 1080p30 on two cores, and no frame delay (zerolatency: no
// B-frames or look-ahead), so every packet leaves the call that took its picture.
constexpr const char* kX264Preset = "veryfast";
constexpr const char* kX264Tune = "zerolatency";
constexpr const char* kX264Crf = "21";
// The graphics chip's encoder at about the same quality: a constant quantizer.
constexpr int kVaapiQp = 21;
constexpr const char* kRenderNodes = "/dev/dri";
// The fragmented work file: a fragment at every key frame and at least every second,
// so a killed engine leaves a file that plays to its last second or so.
constexpr const char* kMp4WorkFlags = "frag_keyframe+empty_moov+default_base_moof";
constexpr const char* kMp4FragmentMicros = "1000000";

// mpegvideo-based encoders accept quantizers 1..31; their default smallest is 2.
constexpr int kMinQuantizer = 2;
constexpr int kMaxQuantizer = 31;

std::string avError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return std::to_string(err) + " (" + buf + ")";
}

// Closest rate the container and codec can carry: the device's own when allowed, else the
// smallest allowed above it (no loss of bandwidth), else the largest allowed.
int pickSampleRate(const AVCodec* codec, int wanted) {
    std::vector<int> allowed;
    if (codec->id == AV_CODEC_ID_MP3) {
        allowed.assign(kFlvMp3Rates.begin(), kFlvMp3Rates.end());
    } else if (codec->supported_samplerates) {
        for (const int* r = codec->supported_samplerates; *r; ++r) allowed.push_back(*r);
    }
    if (allowed.empty()) return wanted;
    if (std::find(allowed.begin(), allowed.end(), wanted) != allowed.end()) return wanted;
    std::sort(allowed.begin(), allowed.end());
    for (int r : allowed) {
        if (r > wanted) return r;
    }
    return allowed.back();
}

// 16-bit sample formats first: the input is 16-bit, so nothing is lost or widened.
AVSampleFormat pickSampleFormat(const AVCodec* codec) {
    if (!codec->sample_fmts) return AV_SAMPLE_FMT_S16;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_S16P || *f == AV_SAMPLE_FMT_S16) return *f;
    }
    return codec->sample_fmts[0];
}

}  // namespace

// ---------------------------------------------------------------------------------------
FlvProfile FlvProfile::mp4() {
    FlvProfile p;
    p.videoCodec = AV_CODEC_ID_H264;
    p.videoBitRate = 0;  // constant quality
    p.audioCodec = AV_CODEC_ID_AAC;
    p.audioBitRate = 128000;
    p.extension = ".mp4";
    return p;
}

FlvProfile FlvProfile::choose(bool alternateEncoding, const std::string& compression) {
    const bool lossless = compression == "lossless";
    FlvProfile p;
    if (!alternateEncoding) {
        p.videoCodec = lossless ? AV_CODEC_ID_FLASHSV : AV_CODEC_ID_FLV1;
        p.audioCodec = AV_CODEC_ID_MP3;
        p.extension = ".flv";
    } else {
        p.videoCodec = lossless ? AV_CODEC_ID_HUFFYUV : AV_CODEC_ID_MJPEG;
        p.audioCodec = AV_CODEC_ID_MP2;
        p.extension = ".avi";
    }
    p.videoBitRate = lossless ? 0 : 400000;
    return p;
}

// ---------------------------------------------------------------------------------------
void FlashVideoEncoder::CodecCtxFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void FlashVideoEncoder::FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void FlashVideoEncoder::PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void FlashVideoEncoder::SwsFree::operator()(SwsContext* s) const { sws_freeContext(s); }
void FlashVideoEncoder::SwrFree::operator()(SwrContext* s) const { swr_free(&s); }
void FlashVideoEncoder::FifoFree::operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
void FlashVideoEncoder::BufferFree::operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
void FlashVideoEncoder::FormatFree::operator()(AVFormatContext* f) const {
    if (f->pb && f->oformat && !(f->oformat->flags & AVFMT_NOFILE)) avio_closep(&f->pb);
    avformat_free_context(f);
}

FlashVideoEncoder::FlashVideoEncoder() : m_packet(av_packet_alloc()) {
    // Registration is implicit in FFmpeg 5; the format context is made when the file's
    // name (and so its container) is known.
    if (!m_packet) throw UException("FlashVideoEncoder: av_alloc_format_context() failed - memory error");
}

FlashVideoEncoder::~FlashVideoEncoder() {
    finishFile();
}

bool FlashVideoEncoder::isFlvVideoCodec() const {
    return m_videoCtx && (m_videoCtx->codec_id == AV_CODEC_ID_FLV1 || m_videoCtx->codec_id == AV_CODEC_ID_FLASHSV);
}

// ---------------------------------------------------------------------------------------
std::unique_ptr<AVCodecContext, FlashVideoEncoder::CodecCtxFree> FlashVideoEncoder::openVaapi(int width, int height,
                                                                                            int frameRate, int gopSize) {
    std::unique_ptr<AVCodecContext, CodecCtxFree> none;
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    std::error_code ec;
    std::vector<std::string> nodes;
    for (std::filesystem::directory_iterator it(kRenderNodes, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(it->path().string());
    if (!codec || nodes.empty()) {
        logLine(5, "FlashVideoEncoder::open_video - no VA-API device, using libx264");
        return none;
    }
    std::sort(nodes.begin(), nodes.end());
    for (const std::string& node : nodes) {
        AVBufferRef* raw = nullptr;
        int err = av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        std::unique_ptr<AVBufferRef, BufferFree> device(raw);
        if (err < 0) {
            logLine(3, "FlashVideoEncoder::open_video - VA-API on " + node + " does not open (" + avError(err) + ")");
            continue;
        }
        std::unique_ptr<AVBufferRef, BufferFree> frames(av_hwframe_ctx_alloc(device.get()));
        if (!frames) continue;
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = width;
        fc->height = height;
        fc->initial_pool_size = 8;
        if ((err = av_hwframe_ctx_init(frames.get())) < 0) {
            logLine(3, "FlashVideoEncoder::open_video - VA-API frames on " + node + ": " + avError(err));
            continue;
        }
        std::unique_ptr<AVCodecContext, CodecCtxFree> ctx(avcodec_alloc_context3(codec));
        if (!ctx) return none;
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = AV_PIX_FMT_VAAPI;
        ctx->hw_frames_ctx = av_buffer_ref(frames.get());
        ctx->time_base = AVRational{1, frameRate};
        ctx->framerate = AVRational{frameRate, 1};
        ctx->gop_size = gopSize;
        ctx->max_b_frames = 0;
        ctx->global_quality = kVaapiQp;
        ctx->color_range = AVCOL_RANGE_MPEG;
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (!ctx->hw_frames_ctx) return none;
        if ((err = avcodec_open2(ctx.get(), codec, nullptr)) < 0) {
            logLine(3, "FlashVideoEncoder::open_video - h264_vaapi on " + node + " does not open (" + avError(err) +
                           "), using libx264");
            continue;
        }
        // The composer's 4:2:0 picture goes to the chip as NV12.
        std::unique_ptr<AVFrame, FrameFree> nv12(av_frame_alloc());
        if (!nv12) return none;
        nv12->format = AV_PIX_FMT_NV12;
        nv12->width = width;
        nv12->height = height;
        if (av_frame_get_buffer(nv12.get(), 0) < 0) return none;
        std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height,
                                                                AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr));
        if (!sws) return none;
        m_hwDevice = std::move(device);
        m_hwFrames = std::move(frames);
        m_nv12 = std::move(nv12);
        m_hwSws = std::move(sws);
        return ctx;
    }
    logLine(3, "FlashVideoEncoder::open_video - no VA-API device opens, using libx264");
    return none;
}

AVFrame* FlashVideoEncoder::toHardware(AVFrame* picture) {
    static const char* kWriteFailed = "FlashVideoEncoder::write_video_frame: alloc_picture() - error while writing video frame";
    if (av_frame_make_writable(m_nv12.get()) < 0) throw UException(kWriteFailed);
    sws_scale(m_hwSws.get(), picture->data, picture->linesize, 0, picture->height, m_nv12->data, m_nv12->linesize);
    m_hwPicture.reset(av_frame_alloc());
    if (!m_hwPicture || av_hwframe_get_buffer(m_hwFrames.get(), m_hwPicture.get(), 0) < 0 ||
        av_hwframe_transfer_data(m_hwPicture.get(), m_nv12.get(), 0) < 0) {
        logLine(2, "FlashVideoEncoder::write_video_frame: the picture cannot go to the VA-API device");
        throw UException(kWriteFailed);
    }
    return m_hwPicture.get();
}

int FlashVideoEncoder::CodecPixelFormat(int codecId) {
    switch (static_cast<AVCodecID>(codecId)) {
        case AV_CODEC_ID_FLASHSV: return AV_PIX_FMT_BGR24;
        case AV_CODEC_ID_FLV1: return AV_PIX_FMT_YUV420P;
        case AV_CODEC_ID_HUFFYUV: return AV_PIX_FMT_RGB32;
        case AV_CODEC_ID_MJPEG: return AV_PIX_FMT_YUVJ420P;
        case AV_CODEC_ID_H264: return AV_PIX_FMT_YUV420P;
        default: return AV_PIX_FMT_NONE;
    }
}

AVFrame* FlashVideoEncoder::open_video(int codecId, int width, int height, int bitRate, int frameRate,
                                       int gopSize, int srcPixFmt, int maxQuantizer) {
    static const char* kOpenFailed = "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec";
    if (m_videoCtx || m_headerWritten) {
        throw UException("FlashVideoEncoder::open_video: av_new_stream() failed - Could not alloc stream");
    }
    m_srcPixFmt = srcPixFmt;

    const AVCodecID id = static_cast<AVCodecID>(codecId);
    const AVPixelFormat codecPixFmt = static_cast<AVPixelFormat>(CodecPixelFormat(codecId));
    const unsigned tag = id == AV_CODEC_ID_FLASHSV ? kFlvTagScreenVideo : id == AV_CODEC_ID_FLV1 ? kFlvTagH263 : 0;
    const AVCodec* codec = id == AV_CODEC_ID_H264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(id);
    if (!codec || codecPixFmt == AV_PIX_FMT_NONE) {
        throw UException("FlashVideoEncoder:: open_video: avcodec_find_encoder() failed - codec not found");
    }
    if (id == AV_CODEC_ID_H264 && (width % 2 || height % 2)) {
        throw UException(std::string(kOpenFailed) + " (H.264 in 4:2:0 takes even sizes only, got " +
                         std::to_string(width) + "x" + std::to_string(height) + ")");
    }
    if (width <= 0 || height <= 0 || frameRate <= 0 ||
        av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) {
        throw UException(std::string(kOpenFailed) + " (invalid picture size " + std::to_string(width) + "x" +
                         std::to_string(height) + " or frame rate " + std::to_string(frameRate) + ")");
    }
    if (id == AV_CODEC_ID_FLASHSV && (width > kFlashSvMaxSide || height > kFlashSvMaxSide)) {
        throw UException(std::string(kOpenFailed) + " (Screen Video takes at most 4095 pixels a side, got " +
                         std::to_string(width) + "x" + std::to_string(height) + ")");
    }

    // H.264 on the graphics chip where one opens; libx264 otherwise.
    std::unique_ptr<AVCodecContext, CodecCtxFree> ctx;
    if (id == AV_CODEC_ID_H264) ctx = openVaapi(width, height, frameRate, gopSize);
    const bool hardware = ctx != nullptr;
    if (hardware) codec = ctx->codec;
    else ctx.reset(avcodec_alloc_context3(codec));
    if (!ctx) throw UException("FlashVideoEncoder::open_video: av_new_stream() failed - Could not alloc stream");
    if (!hardware) {
        ctx->codec_tag = tag;
        ctx->pix_fmt = codecPixFmt;
        ctx->bit_rate = bitRate;
        ctx->width = width;
        ctx->height = height;
        // Rate control works in frame periods, so the codec clock stays at 1/frame rate; the
        // packets get the real times.
        ctx->time_base = AVRational{1, frameRate};
        ctx->framerate = AVRational{frameRate, 1};
        ctx->gop_size = gopSize;
        int q = maxQuantizer;
        if (q < kMinQuantizer || q > kMaxQuantizer) {
            q = std::clamp(q, kMinQuantizer, kMaxQuantizer);
            logLine(2, "FlashVideoEncoder::open_video: maxQuantizer " + std::to_string(maxQuantizer) +
                           " out of range, using " + std::to_string(q));
        }
        ctx->qmax = q;
        // One thread: every packet then comes out of the call that took its picture, so it
        // can carry that picture's recording time.
        ctx->thread_count = 1;
        if (id == AV_CODEC_ID_MJPEG) ctx->color_range = AVCOL_RANGE_JPEG;
        AVDictionary* opts = nullptr;
        if (id == AV_CODEC_ID_H264) {
            // Only MP4 carries H.264 here: its header holds the parameter sets.
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            ctx->qmax = 51;
            ctx->max_b_frames = 0;
            ctx->color_range = AVCOL_RANGE_MPEG;
            // Sliced threads (zerolatency) add no delay, so both cores may work.
            ctx->thread_count = 0;
            av_dict_set(&opts, "preset", kX264Preset, 0);
            av_dict_set(&opts, "tune", kX264Tune, 0);
            av_dict_set(&opts, "crf", kX264Crf, 0);
            // A key frame every gop, never a scene-cut one in between that would shift them.
            av_dict_set(&opts, "x264-params", "scenecut=0", 0);
        }

        const int err = avcodec_open2(ctx.get(), codec, &opts);
        av_dict_free(&opts);
        if (err < 0) {
            logLine(2, "FlashVideoEncoder::open_video: avcodec_open2 error " + avError(err));
            throw UException(kOpenFailed);
        }
    }

    std::unique_ptr<AVFrame, FrameFree> pic(av_frame_alloc());
    if (!pic) throw UException("FlashVideoEncoder:: open_video: alloc_picture() failed - could not allocate picture");
    pic->format = srcPixFmt;
    pic->width = width;
    pic->height = height;
    if (srcPixFmt == AV_PIX_FMT_YUVJ420P) pic->color_range = AVCOL_RANGE_JPEG;
    if (av_frame_get_buffer(pic.get(), 0) < 0) {
        throw UException("FlashVideoEncoder:: open_video: alloc_picture() failed - could not allocate picture");
    }
    // Start black: a frame written before the caller fills it must not show old memory.
    {
        uint8_t* data[4] = {pic->data[0], pic->data[1], pic->data[2], pic->data[3]};
        ptrdiff_t lines[4] = {pic->linesize[0], pic->linesize[1], pic->linesize[2], pic->linesize[3]};
        av_image_fill_black(data, lines, static_cast<AVPixelFormat>(srcPixFmt), AVCOL_RANGE_JPEG, width, height);
    }

    if (srcPixFmt != codecPixFmt) {
        std::unique_ptr<AVFrame, FrameFree> tmp(av_frame_alloc());
        if (!tmp) throw UException("FlashVideoEncoder::open_video: alloc_picture() failed - could not allocate temporary picture");
        tmp->format = codecPixFmt;
        tmp->width = width;
        tmp->height = height;
        if (id == AV_CODEC_ID_MJPEG) tmp->color_range = AVCOL_RANGE_JPEG;
        if (av_frame_get_buffer(tmp.get(), 0) < 0) {
            throw UException("FlashVideoEncoder::open_video: alloc_picture() failed - could not allocate temporary picture");
        }
        // yuvj420p is yuv420p in full range; naming the range avoids swscale's guess.
        const AVPixelFormat scaleDst = codecPixFmt == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : codecPixFmt;
        // Same size in and out: the flag only picks the chroma filter.
        std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(width, height, static_cast<AVPixelFormat>(srcPixFmt),
                                                                width, height, scaleDst, SWS_BILINEAR,
                                                                nullptr, nullptr, nullptr));
        if (!sws) throw UException("FlashVideoEncoder::open_video: alloc_picture() failed - could not allocate temporary picture");
        if (codecPixFmt == AV_PIX_FMT_YUVJ420P) {
            const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
            sws_setColorspaceDetails(sws.get(), coefs, 1, coefs, 1, 0, 1 << 16, 1 << 16);
        }
        m_tmpPicture = std::move(tmp);
        m_sws = std::move(sws);
    }

    m_picture = std::move(pic);
    m_videoCtx = std::move(ctx);
    m_frameRate = frameRate;
    m_frameCount = 0;
    m_codecPts = 0;
    m_videoClock = 0;
    logLine(5, std::string("FlashVideoEncoder::open_video - ") + codec->name + " " + std::to_string(width) + "x" +
                   std::to_string(height) + " at " + std::to_string(frameRate) + " fps, gop " +
                   std::to_string(gopSize) + ", qmax " + std::to_string(m_videoCtx->qmax));
    if (hardware)
        logLine(3, std::string("Video encoder: ") + codec->name + " (qp " + std::to_string(kVaapiQp) + ")");
    else if (id == AV_CODEC_ID_H264)
        logLine(3, std::string("Video encoder: ") + codec->name + " (preset " + kX264Preset + ", crf " + kX264Crf + ")");
    return m_picture.get();
}

// ---------------------------------------------------------------------------------------
int16_t* FlashVideoEncoder::open_audio(int codecId, int bitRate, int sampleRate, int channels, int& frameBytes) {
    static const char* kOpenFailed = "FlashVideoEncoder::open_audio: avcodec_open() failed - could not open codec";
    if (m_audioCtx || m_headerWritten) {
        throw UException("FlashVideoEncoder::open_audio: av_new_stream() failed - could not alloc stream");
    }
    const AVCodecID id = static_cast<AVCodecID>(codecId);
    // MP3 through LAME: other MP3 encoders may be registered first.
    // AAC through FFmpeg's own encoder.
    const AVCodec* codec = id == AV_CODEC_ID_MP3   ? avcodec_find_encoder_by_name("libmp3lame")
                           : id == AV_CODEC_ID_AAC ? avcodec_find_encoder_by_name("aac")
                                                   : nullptr;
    if (!codec) codec = avcodec_find_encoder(id);
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) {
        throw UException("FlashVideoEncoder::open_audio: avcodec_find_encoder() failed - codec not found");
    }
    if (sampleRate <= 0 || channels <= 0 || channels > 8) {
        throw UException(std::string(kOpenFailed) + " (" + std::to_string(sampleRate) + " Hz, " +
                         std::to_string(channels) + " channels)");
    }

    std::unique_ptr<AVCodecContext, CodecCtxFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw UException("FlashVideoEncoder::open_audio: av_new_stream() failed - could not alloc stream");
    // MP3 and MP2 carry at most two channels; more are mixed down.
    const int outChannels = std::min(channels, 2);
    const int outRate = pickSampleRate(codec, sampleRate);
    const AVSampleFormat outFmt = pickSampleFormat(codec);
    ctx->bit_rate = bitRate;
    ctx->sample_rate = outRate;
    ctx->sample_fmt = outFmt;
    av_channel_layout_default(&ctx->ch_layout, outChannels);
    ctx->time_base = AVRational{1, outRate};
    ctx->codec_tag = id == AV_CODEC_ID_MP3 ? kFlvTagMp3 : 0;
    if (id == AV_CODEC_ID_AAC) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) {
        logLine(2, "FlashVideoEncoder::open_audio: avcodec_open2 error " + avError(err));
        throw UException(kOpenFailed);
    }
    if (ctx->frame_size <= 0) {
        logLine(2, "FlashVideoEncoder::open_audio: the codec reports no frame size");
        throw UException(kOpenFailed);
    }

    std::unique_ptr<SwrContext, SwrFree> swr;
    if (outRate != sampleRate || outFmt != AV_SAMPLE_FMT_S16 || outChannels != channels) {
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, channels);
        SwrContext* s = nullptr;
        int r = swr_alloc_set_opts2(&s, &ctx->ch_layout, outFmt, outRate, &inLayout, AV_SAMPLE_FMT_S16,
                                    sampleRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        swr.reset(s);
        if (r < 0 || !swr || (r = swr_init(swr.get())) < 0) {
            logLine(2, "FlashVideoEncoder::open_audio: swresample error " + avError(r));
            throw UException(kOpenFailed);
        }
    }
    // Room for a few frames; the FIFO grows by itself when a resampler releases more.
    std::unique_ptr<AVAudioFifo, FifoFree> fifo(av_audio_fifo_alloc(outFmt, outChannels, 4 * ctx->frame_size));
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!fifo || !frame) throw UException(kOpenFailed);
    frame->format = outFmt;
    frame->nb_samples = ctx->frame_size;
    frame->sample_rate = outRate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
        throw UException(kOpenFailed);
    }

    // The capture buffers are one codec frame of input samples, so that one captured
    // block is one call here.
    m_inputSamples = ctx->frame_size;
    // AAC's frames are twice as long as MP3's at these rates: half a frame a block
    // keeps the capture's blocks (and the sound's placement) as fine as MP3's.
    if (id == AV_CODEC_ID_AAC) m_inputSamples = std::max(1, ctx->frame_size / 2);
    m_inputRate = sampleRate;
    m_inputChannels = channels;
    const size_t count = static_cast<size_t>(m_inputSamples) * static_cast<size_t>(channels);
    m_sampleBuffer = std::make_unique<int16_t[]>(count);
    std::memset(m_sampleBuffer.get(), 0, count * sizeof(int16_t));
    frameBytes = static_cast<int>(count * sizeof(int16_t));

    m_swr = std::move(swr);
    m_fifo = std::move(fifo);
    m_audioFrame = std::move(frame);
    m_audioCtx = std::move(ctx);
    m_samplesIn = 0;
    m_samplesEncoded = 0;
    logLine(5, std::string("FlashVideoEncoder::open_audio - ") + codec->name + " " + std::to_string(outRate) +
                   " Hz, " + std::to_string(outChannels) + " channels (input " + std::to_string(sampleRate) +
                   " Hz, " + std::to_string(channels) + "), frame " + std::to_string(m_inputSamples) + " samples");
    return m_sampleBuffer.get();
}

// ---------------------------------------------------------------------------------------
int FlashVideoEncoder::open_flv_file(const std::string& path) {
    if (m_fmt) throw UException("FlashVideoEncoder::open_flv_file: url_fopen() failed - could not open output file");

    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    if (!raw && err != AVERROR(ENOMEM)) err = avformat_alloc_output_context2(&raw, nullptr, "flv", path.c_str());
    if (!raw) {
        if (err == AVERROR(ENOMEM)) throw UException("FlashVideoEncoder: av_alloc_format_context() failed - memory error");
        throw UException("FlashVideoEncoder::open_flv_file: guess_format() failed - no suitable output format");
    }
    m_fmt.reset(raw);
    const bool flv = std::strcmp(m_fmt->oformat->name, "flv") == 0;

    if (m_videoCtx) {
        AVStream* st = avformat_new_stream(m_fmt.get(), nullptr);
        if (!st || avcodec_parameters_from_context(st->codecpar, m_videoCtx.get()) < 0) {
            throw UException("FlashVideoEncoder::open_video: av_new_stream() failed - Could not alloc stream");
        }
        // The FLV codec identifier is the tag; other containers choose their own.
        st->codecpar->codec_tag = flv ? m_videoCtx->codec_tag : 0;
        st->time_base = m_videoCtx->time_base;
        st->avg_frame_rate = m_videoCtx->framerate;
        m_videoStream = st->index;
    }
    if (m_audioCtx) {
        AVStream* st = avformat_new_stream(m_fmt.get(), nullptr);
        if (!st || avcodec_parameters_from_context(st->codecpar, m_audioCtx.get()) < 0) {
            throw UException("FlashVideoEncoder::open_audio: av_new_stream() failed - could not alloc stream");
        }
        st->codecpar->codec_tag = flv ? m_audioCtx->codec_tag : 0;
        st->time_base = m_audioCtx->time_base;
        m_audioStream = st->index;
    }

    if (!(m_fmt->oformat->flags & AVFMT_NOFILE)) {
        err = avio_open(&m_fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (err < 0) {
            logLine(2, "open_flv_file: Could not open " + path + ", error: " + avError(err));
            m_fileName.clear();
            m_fmt.reset();
            m_videoStream = m_audioStream = -1;
            throw UException("FlashVideoEncoder::open_flv_file: url_fopen() failed - could not open output file");
        }
    }
    m_fileName = path;
    m_fmt->max_interleave_delta = kMaxInterleaveMicros;
    // Each packet goes to the file whole as soon as the muxer writes it: a buffer
    // that filled mid-packet would leave a torn packet at the end of a killed file.
    m_fmt->flush_packets = 1;
    m_mp4 = std::strcmp(m_fmt->oformat->name, "mp4") == 0;
    AVDictionary* muxOpts = nullptr;
    if (m_mp4) {
        av_dict_set(&muxOpts, "movflags", kMp4WorkFlags, 0);
        av_dict_set(&muxOpts, "frag_duration", kMp4FragmentMicros, 0);
    }

    err = avformat_write_header(m_fmt.get(), &muxOpts);
    av_dict_free(&muxOpts);
    if (err < 0) {
        // A file without a header cannot take packets: close it now rather than let the
        // recording write into it.
        logLine(2, "open_flv_file: Could not write the header of " + path + ", error: " + avError(err));
        m_fileName.clear();
        m_fmt.reset();
        m_videoStream = m_audioStream = -1;
        throw UException("FlashVideoEncoder::open_flv_file: av_write_header() failed - " + avError(err));
    }
    m_headerWritten = true;
    m_packetsWritten.assign(m_fmt->nb_streams, 0);
    if (!(m_fmt->oformat->flags & AVFMT_NOFILE)) m_sync.open(path);
    // The header first: a file cut off before its first flush is still recognised.
    flush();
    if (std::strcmp(m_fmt->oformat->name, "avi") == 0) m_aviLive.attach(path);
    logLine(5, "FlashVideoEncoder::open_flv_file - " + path + " (" + m_fmt->oformat->name + ")");
    return err;
}

void FlashVideoEncoder::flush() { handOn(true); }

void FlashVideoEncoder::handOn(bool emptyQueue) {
    m_lastFlush = std::chrono::steady_clock::now();
    if (!m_fmt || !m_headerWritten || !m_fmt->pb) return;
    // Empties the interleaving queue: a stream that has nothing yet (sound that has
    // not started) must not hold the pictures back.
    if (emptyQueue) {
        const int err = av_interleaved_write_frame(m_fmt.get(), nullptr);
        if (err < 0) logLine(2, "FlashVideoEncoder::flush - " + avError(err));
    }
    avio_flush(m_fmt->pb);
    // The muxer writes straight on until its trailer: where it stands is the end.
    m_aviLive.update(avio_tell(m_fmt->pb), m_packetsWritten);
    m_sync.push();
}

void FlashVideoEncoder::flushIfDue() {
    if (std::chrono::steady_clock::now() - m_lastFlush < kFlushInterval) return;
    // Once the sound runs, the interleaving keeps pictures until the sound of their
    // time is written (at most kMaxInterleaveMicros): emptying its queue every second
    // would put late sound seconds after its pictures in the file.
    const bool soundRuns = m_audioStream >= 0 && static_cast<std::size_t>(m_audioStream) < m_packetsWritten.size() &&
                           m_packetsWritten[static_cast<std::size_t>(m_audioStream)] > 0;
    handOn(!soundRuns);
}

bool FlashVideoEncoder::write_failed() const {
    return m_fmt && m_fmt->pb && m_fmt->pb->error < 0;
}

// ---------------------------------------------------------------------------------------
void FlashVideoEncoder::writePacket(AVPacket* pkt, const char* failureText) {
    const int stream = pkt->stream_index;
    const int err = av_interleaved_write_frame(m_fmt.get(), pkt);
    if (err < 0) {
        logLine(2, std::string("FlashVideoEncoder: packet write error ") + avError(err));
        throw UException(failureText);
    }
    if (stream >= 0 && static_cast<std::size_t>(stream) < m_packetsWritten.size())
        ++m_packetsWritten[static_cast<std::size_t>(stream)];
    // Packets reach the file as they are muxed (flush_packets): its end is here.
    if (m_fmt->pb) m_aviLive.grow(avio_tell(m_fmt->pb));
    flushIfDue();
}

void FlashVideoEncoder::drainVideo(int64_t pts) {
    static const char* kWriteFailed = "FlashVideoEncoder::write_video_frame: alloc_picture() - error while writing video frame";
    AVStream* st = m_fmt->streams[m_videoStream];
    const AVRational clockBase{1, static_cast<int>(kClockPerFrame * m_frameRate)};
    for (;;) {
        int err = avcodec_receive_packet(m_videoCtx.get(), m_packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) {
            logLine(2, "FlashVideoEncoder::write_video_frame: encoder error " + avError(err));
            throw UException(kWriteFailed);
        }
        // Muxers refuse times that go backwards; a caller's clock that does gets the
        // next free tick instead.
        int64_t t = pts;
        // H.264 is timed by frame count: a packet carries its own picture's number,
        // also when the encoder (a graphics chip's) hands it out a call or two later.
        if (m_videoCtx->codec_id == AV_CODEC_ID_H264 && m_packet->pts != AV_NOPTS_VALUE)
            t = av_rescale_q(m_packet->pts * kClockPerFrame, clockBase, st->time_base);
        if (m_lastVideoPts != INT64_MIN && t <= m_lastVideoPts) t = m_lastVideoPts + 1;
        m_lastVideoPts = t;
        m_packet->pts = m_packet->dts = t;
        m_packet->duration = std::max<int64_t>(1, av_rescale_q(kClockPerFrame, clockBase, st->time_base));
        m_packet->stream_index = m_videoStream;
        writePacket(m_packet.get(), kWriteFailed);  // takes the packet's data, leaves it blank
    }
}

void FlashVideoEncoder::encodeVideo(AVFrame* frame, int64_t clockUnits) {
    static const char* kWriteFailed = "FlashVideoEncoder::write_video_frame: alloc_picture() - error while writing video frame";
    AVStream* st = m_fmt->streams[m_videoStream];
    const AVRational clockBase{1, static_cast<int>(kClockPerFrame * m_frameRate)};
    const int64_t pts = frame ? av_rescale_q(clockUnits, clockBase, st->time_base) : m_lastVideoPts + 1;
    if (frame) frame->pts = m_codecPts++;
    const int err = avcodec_send_frame(m_videoCtx.get(), frame);
    if (err < 0 && err != AVERROR_EOF) {
        logLine(2, "FlashVideoEncoder::write_video_frame: encoder error " + avError(err));
        throw UException(kWriteFailed);
    }
    drainVideo(pts);
}

void FlashVideoEncoder::write_video_frame(AVFrame* picture, int64_t timestampMicros) {
    static const char* kWriteFailed = "FlashVideoEncoder::write_video_frame: alloc_picture() - error while writing video frame";
    if (!m_videoCtx || !m_headerWritten || m_videoStream < 0 || !picture) throw UException(kWriteFailed);
    if (picture->width != m_videoCtx->width || picture->height != m_videoCtx->height || picture->format != m_srcPixFmt) {
        logLine(2, "FlashVideoEncoder::write_video_frame: picture does not match the stream");
        throw UException(kWriteFailed);
    }

    AVFrame* toEncode = picture;
    if (m_sws) {
        // The codec may still hold the last picture; every pixel is rewritten here, so
        // a fresh buffer beats av_frame_make_writable's copy of the old one.
        if (!av_frame_is_writable(m_tmpPicture.get())) {
            AVFrame* t = m_tmpPicture.get();
            const AVPixelFormat f = static_cast<AVPixelFormat>(t->format);
            const int w = t->width, h = t->height;
            const AVColorRange range = t->color_range;
            av_frame_unref(t);
            t->format = f;
            t->width = w;
            t->height = h;
            t->color_range = range;
            if (av_frame_get_buffer(t, 0) < 0) throw UException(kWriteFailed);
        }
        sws_scale(m_sws.get(), picture->data, picture->linesize, 0, picture->height, m_tmpPicture->data,
                  m_tmpPicture->linesize);
        toEncode = m_tmpPicture.get();
    }
    if (m_hwFrames) toEncode = toHardware(toEncode);

    // The FLV codecs carry the real recording time from the second frame on; the first
    // is at the running clock (0 unless repeated frames came first). AVI counts frames.
    int64_t clock = m_videoClock;
    if (isFlvVideoCodec() && timestampMicros >= 0 && m_frameCount > 0) clock = timestampMicros * m_frameRate;

    encodeVideo(toEncode, clock);
    m_lastStoredClock = clock;
    m_videoClock = clock + kClockPerFrame;
    ++m_frameCount;
}

void FlashVideoEncoder::write_closing_frame(AVFrame* picture) {
    if (!isFlvVideoCodec() || m_frameCount == 0) return;
    const int64_t lastSlot = m_videoClock - kClockPerFrame;
    if (lastSlot <= m_lastStoredClock) return;
    // write_video_frame moves the clock one period past the picture: put it back
    // where it stood, so the clock (and the sound padded to it) stays unchanged.
    write_video_frame(picture, lastSlot / m_frameRate);
    m_videoClock = lastSlot + kClockPerFrame;
}

void FlashVideoEncoder::write_repeated_frame(AVFrame* picture) {
    if (isFlvVideoCodec()) {
        // The next real frame's timestamp carries the gap; nothing is stored.
        m_videoClock += kClockPerFrame;
        return;
    }
    write_video_frame(picture, -1);
}

// ---------------------------------------------------------------------------------------
void FlashVideoEncoder::drainAudio() {
    static const char* kWriteFailed = "FlashVideoEncoder::write_audio_frame: av_write_frame() failed - Error while writing audio frame";
    AVStream* st = m_fmt->streams[m_audioStream];
    for (;;) {
        const int err = avcodec_receive_packet(m_audioCtx.get(), m_packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) {
            logLine(2, "FlashVideoEncoder::write_audio_frame: encoder error " + avError(err));
            throw UException(kWriteFailed);
        }
        if (m_packet->size == 0) {
            av_packet_unref(m_packet.get());
            continue;
        }
        // The encoder dates its packets before the start by its own delay; shifting them
        // by that delay keeps the sound stream starting at 0 like the pictures.
        if (m_packet->pts != AV_NOPTS_VALUE) m_packet->pts += m_audioCtx->initial_padding;
        if (m_packet->dts != AV_NOPTS_VALUE) m_packet->dts += m_audioCtx->initial_padding;
        av_packet_rescale_ts(m_packet.get(), m_audioCtx->time_base, st->time_base);
        m_packet->flags |= AV_PKT_FLAG_KEY;
        m_packet->stream_index = m_audioStream;
        writePacket(m_packet.get(), kWriteFailed);
    }
}

void FlashVideoEncoder::encodeAudio(AVFrame* frame) {
    const int err = avcodec_send_frame(m_audioCtx.get(), frame);
    if (err < 0 && err != AVERROR_EOF) {
        logLine(2, "FlashVideoEncoder::write_audio_frame: encoder error " + avError(err));
        throw UException("FlashVideoEncoder::write_audio_frame: av_write_frame() failed - Error while writing audio frame");
    }
    drainAudio();
}

void FlashVideoEncoder::pumpAudioFifo(bool flush) {
    static const char* kWriteFailed = "FlashVideoEncoder::write_audio_frame: av_write_frame() failed - Error while writing audio frame";
    const int frameSize = m_audioCtx->frame_size;
    while (av_audio_fifo_size(m_fifo.get()) >= frameSize || (flush && av_audio_fifo_size(m_fifo.get()) > 0)) {
        if (av_frame_make_writable(m_audioFrame.get()) < 0) throw UException(kWriteFailed);
        const int avail = std::min(av_audio_fifo_size(m_fifo.get()), frameSize);
        m_audioFrame->nb_samples = frameSize;
        const int got = av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(m_audioFrame->data), avail);
        if (got < avail) throw UException(kWriteFailed);
        if (got < frameSize) {
            // The last, short frame: pad it with silence unless the codec takes a short one.
            if (m_audioCtx->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) {
                m_audioFrame->nb_samples = got;
            } else {
                av_samples_set_silence(m_audioFrame->data, got, frameSize - got, m_audioCtx->ch_layout.nb_channels,
                                       m_audioCtx->sample_fmt);
            }
        }
        m_audioFrame->pts = m_samplesEncoded;
        m_samplesEncoded += m_audioFrame->nb_samples;
        encodeAudio(m_audioFrame.get());
    }
}

void FlashVideoEncoder::write_audio_frame(const int16_t* samples) {
    static const char* kWriteFailed = "FlashVideoEncoder::write_audio_frame: av_write_frame() failed - Error while writing audio frame";
    if (!m_audioCtx || !m_headerWritten || m_audioStream < 0 || !samples) throw UException(kWriteFailed);

    const uint8_t* in = reinterpret_cast<const uint8_t*>(samples);
    if (m_swr) {
        const int outMax = swr_get_out_samples(m_swr.get(), m_inputSamples);
        if (outMax < 0) throw UException(kWriteFailed);
        uint8_t** out = nullptr;
        int lines = 0;
        if (av_samples_alloc_array_and_samples(&out, &lines, m_audioCtx->ch_layout.nb_channels, std::max(outMax, 1),
                                               m_audioCtx->sample_fmt, 0) < 0) {
            throw UException(kWriteFailed);
        }
        const int n = swr_convert(m_swr.get(), out, outMax, &in, m_inputSamples);
        const int w = n > 0 ? av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(out), n) : 0;
        av_freep(&out[0]);
        av_freep(&out);
        if (n < 0 || w < n) throw UException(kWriteFailed);
    } else {
        void* planes[1] = {const_cast<uint8_t*>(in)};
        if (av_audio_fifo_write(m_fifo.get(), planes, m_inputSamples) < m_inputSamples) throw UException(kWriteFailed);
    }
    m_samplesIn += m_inputSamples;
    pumpAudioFifo(false);
}

// ---------------------------------------------------------------------------------------
double FlashVideoEncoder::audio_time() const {
    if (!m_audioCtx || m_inputRate <= 0) return 0.0;
    return static_cast<double>(m_samplesIn) / m_inputRate;
}

double FlashVideoEncoder::audio_delay() const {
    if (!m_audioCtx || m_audioCtx->sample_rate <= 0) return 0.0;
    return static_cast<double>(m_audioCtx->initial_padding) / m_audioCtx->sample_rate;
}

double FlashVideoEncoder::video_time() const {
    if (!m_videoCtx || m_frameRate <= 0) return 0.0;
    return static_cast<double>(m_videoClock) / (static_cast<double>(kClockPerFrame) * m_frameRate);
}

// ---------------------------------------------------------------------------------------
void FlashVideoEncoder::releaseCodecs() noexcept {
    m_hwPicture.reset();
    m_nv12.reset();
    m_hwSws.reset();
    m_hwFrames.reset();
    m_hwDevice.reset();
    m_sws.reset();
    m_tmpPicture.reset();
    m_picture.reset();
    m_videoCtx.reset();
    m_swr.reset();
    m_fifo.reset();
    m_audioFrame.reset();
    m_audioCtx.reset();
    m_sampleBuffer.reset();
}

int FlashVideoEncoder::close_flv_file() {
    int result = 0;
    // From here the muxer's trailer writes the header's final values.
    m_aviLive.detach();
    if (m_fmt && m_headerWritten && !m_fileName.empty()) {
        // Whatever the encoders still hold belongs at the end of the file; a failure here
        // must not cost the trailer, which makes the rest playable.
        try {
            if (m_audioCtx && m_audioStream >= 0) {
                if (m_swr) {
                    const int outMax = std::max(swr_get_out_samples(m_swr.get(), 0), 0);
                    if (outMax > 0) {
                        uint8_t** out = nullptr;
                        int lines = 0;
                        if (av_samples_alloc_array_and_samples(&out, &lines, m_audioCtx->ch_layout.nb_channels, outMax,
                                                               m_audioCtx->sample_fmt, 0) >= 0) {
                            const int n = swr_convert(m_swr.get(), out, outMax, nullptr, 0);
                            if (n > 0) av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(out), n);
                            av_freep(&out[0]);
                            av_freep(&out);
                        }
                    }
                }
                pumpAudioFifo(true);
                encodeAudio(nullptr);
            }
            if (m_videoCtx && m_videoStream >= 0) encodeVideo(nullptr, 0);
        } catch (const std::exception& e) {
            logLine(2, std::string("FlashVideoEncoder::close_flv_file: flushing the encoders failed - ") + e.what());
        }
        result = av_write_trailer(m_fmt.get());
        if (result < 0) logLine(2, "FlashVideoEncoder::close_flv_file: av_write_trailer error " + avError(result));
        if (!(m_fmt->oformat->flags & AVFMT_NOFILE)) {
            const int err = avio_closep(&m_fmt->pb);
            if (err < 0) {
                logLine(2, "FlashVideoEncoder::close_flv_file: closing " + m_fileName + " failed " + avError(err));
                if (result >= 0) result = err;
            }
        }
        logLine(5, "FlashVideoEncoder::close_flv_file - " + m_fileName + " closed, " + std::to_string(m_frameCount) +
                       " pictures");
        // The fragmented work file becomes a plain MP4 with its index in front; the
        // fragmented one stays when that fails, as it plays too. A voice-over (sound
        // only) is read by the merge as it is.
        if (m_mp4 && result >= 0 && m_videoStream >= 0) {
            try {
                finishMp4InPlace(m_fileName);
            } catch (const std::exception& e) {
                logLine(2, std::string("FlashVideoEncoder::close_flv_file: ") + e.what());
            }
        }
    }
    m_mp4 = false;
    m_headerWritten = false;
    m_fileName.clear();
    m_sync.close();
    m_fmt.reset();
    m_videoStream = m_audioStream = -1;
    releaseCodecs();
    return result;
}

void FlashVideoEncoder::finishFile() noexcept {
    try {
        if (m_headerWritten) logLine(2, "FlashVideoEncoder: closing " + m_fileName + " that was left open");
        close_flv_file();
    } catch (...) {
        // Nothing may leave a destructor; the file was closed by the context's deleter.
    }
}
