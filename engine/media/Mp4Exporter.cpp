#include "engine/media/Mp4Exporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/EngineCodes.h"
#include "common/log/Log.h"
#include "engine/media/AvHandles.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/GifExporter.h"
#include "engine/media/RecordingRecovery.h"
#include "engine/media/TemporaryOutput.h"

namespace fs = std::filesystem;

// Why these x264 settings:
// - preset "veryfast": on a 2-core machine a minute of 1080p screen video encodes in
//   about real time, faster than FFmpeg's default "medium", and for screen content
//   (large flat areas, sharp edges, little motion) the slower presets buy only a few
//   per cent of size.
// - CRF 18: text stays sharp (luma PSNR well above 40 dB on small antialiased text);
//   CRF 23, x264's default, blurs 8-pt text edges visibly. Still pictures cost almost
//   nothing at any CRF, so the higher quality is cheap for screen recordings.

namespace {

using namespace avhandle;

// A key frame at least every 10 s of pictures: players seek fast enough, and still
// screens do not pay for needless key frames.
constexpr int kKeyFrameSeconds = 10;
// AAC at 64 kbit/s per channel: the recordings' MP3 is 64 kbit/s in all, so nothing
// audible is lost in the second encoding.
constexpr int kAacBitRatePerChannel = 64000;
// A gap or overlap in the source's sound smaller than this stays as it is (FLV times
// are whole milliseconds, so small steps are rounding, not gaps). The encoder moves
// its sound only when it is more than 20 ms off, so 40 ms separates the two.
constexpr int kAudioSlackMs = 40;
// Frame rate assumed when the source states none (the recorder's default).
constexpr int kFallbackFrameRate = 10;

[[noreturn]] void fail(const std::string& text) { throw UException("Mp4Exporter: " + text); }

void check(int rc, const std::string& what) {
    if (rc < 0) fail(what + " (" + avText(rc) + ")");
}

struct SwsCloser {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoCloser {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};


FramePtr newFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) fail("out of memory");
    return f;
}

CodecPtr openDecoder(AVStream* st, const std::string& source) {
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) fail("no decoder for the " + std::string(avcodec_get_name(st->codecpar->codec_id)) + " stream in " + source);
    CodecPtr ctx(avcodec_alloc_context3(dec));
    if (!ctx) fail("out of memory");
    check(avcodec_parameters_to_context(ctx.get(), st->codecpar), "unreadable stream parameters in " + source);
    ctx->pkt_timebase = st->time_base;
    // Decoding a lossless picture is cheap next to H.264; one thread leaves x264 the CPU.
    ctx->thread_count = 1;
    check(avcodec_open2(ctx.get(), dec, nullptr), "cannot open the decoder for " + source);
    return ctx;
}

// A recording that is MP4 already (H.264 + AAC from the recorder) is copied as it is,
// beside the target under a temporary name and moved into place when complete.
void copyAsIs(const Mp4Exporter::Options& o, const std::atomic<bool>& cancel,
              const std::function<void(int)>& report) {
    const fs::path target(o.target);
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                  std::to_string(::getpid()) + ".part");
    struct Remove {
        fs::path p;
        bool keep = false;
        ~Remove() {
            std::error_code ec;
            if (!keep) fs::remove(p, ec);
        }
    } guard{temp};
    std::ifstream in(o.source, std::ios::binary);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!in) fail("cannot read " + o.source);
    if (!out) fail("cannot write " + temp.string());
    std::error_code ec;
    const auto total = fs::file_size(o.source, ec);
    std::vector<char> buf(1 << 20);
    std::uintmax_t done = 0;
    report(0);
    while (in) {
        if (cancel) throw ExportCancelled();
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        if (n <= 0) break;
        if (!out.write(buf.data(), n)) fail("cannot write " + temp.string());
        done += static_cast<std::uintmax_t>(n);
        if (!ec && total > 0) report(static_cast<int>(std::min<std::uintmax_t>(99, done * 100 / total)));
    }
    if (in.bad()) fail("cannot read " + o.source);
    out.close();
    if (!out) fail("cannot write " + temp.string());
    if (!o.replace && fs::exists(fs::symlink_status(target, ec))) fail(o.target + " already exists");
    fs::rename(temp, target, ec);
    if (ec) fail("cannot create " + o.target + ": " + ec.message());
    guard.keep = true;
    report(100);
}

}  // namespace

struct Mp4Exporter::State {
    const Options& opt;
    InputPtr in;
    int vIndex = -1, aIndex = -1;
    CodecPtr vDec, aDec, vEnc, aEnc;
    std::unique_ptr<TemporaryOutput> out;
    AVStream* vOut = nullptr;
    AVStream* aOut = nullptr;
    std::unique_ptr<SwsContext, SwsCloser> sws;
    std::unique_ptr<SwrContext, SwrCloser> swr;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo;
    FramePtr decoded = newFrame();
    FramePtr picture = newFrame();
    FramePtr sound = newFrame();
    PacketPtr packet{av_packet_alloc()};
    PacketPtr encoded{av_packet_alloc()};
    int outW = 0, outH = 0;
    int64_t lastVideoPts = AV_NOPTS_VALUE;
    int64_t frameTicks = 1;          // one frame period in the video encoder's time base
    int64_t audioNext = AV_NOPTS_VALUE;  // sample position of the next sample into the FIFO
    int64_t audioPts = AV_NOPTS_VALUE;   // sample position of the FIFO's first sample
    std::vector<uint8_t*> planes;    // converted sound, one pointer per channel
    int planeCapacity = 0;
    int64_t durationUs = 0;

    explicit State(const Options& o) : opt(o) {
        if (!packet || !encoded) fail("out of memory");
    }
    ~State() { freePlanes(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void freePlanes() {
        if (!planes.empty()) av_freep(&planes[0]);
        planes.clear();
        planeCapacity = 0;
    }

    void openInput() {
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        AVFormatContext* raw = nullptr;
        const int rc = avformat_open_input(&raw, ("file:" + opt.source).c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (rc < 0) fail("Couldn't open video file " + opt.source + " (" + avText(rc) + ")");
        in.reset(raw);
        check(avformat_find_stream_info(in.get(), nullptr), "Couldn't find stream information in " + opt.source);
        vIndex = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vIndex < 0) fail("Couldn't find video stream information in " + opt.source);
        aIndex = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, vIndex, nullptr, 0);
        vDec = openDecoder(in->streams[vIndex], opt.source);
        if (aIndex >= 0) aDec = openDecoder(in->streams[aIndex], opt.source);
        durationUs = in->duration > 0 ? in->duration : 0;
        if (durationUs <= 0) {
            const AVStream* st = in->streams[vIndex];
            if (st->duration > 0) durationUs = av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
        }
    }

    void openOutput() {
        out = std::make_unique<TemporaryOutput>(opt.target, "mp4", "Mp4Exporter: cannot set up the MP4 writer");
        AVFormatContext* oc = out->ctx();
        // +faststart reopens the finished file by its name to move the index forward.
        av_freep(&oc->url);
        oc->url = av_strdup(("file:" + out->temp()).c_str());
        av_freep(&oc->protocol_whitelist);
        oc->protocol_whitelist = av_strdup("file");
        if (!oc->url || !oc->protocol_whitelist) fail("out of memory");
        check(av_opt_set(oc->priv_data, "movflags", "+faststart", 0), "cannot ask for the index at the front");
        openVideoEncoder(oc);
        if (aDec) openAudioEncoder(oc);
        const int rc = out->openFile();
        if (rc < 0) fail("Couldn't create " + opt.target + " (" + avText(rc) + ")");
        check(out->writeHeader(), "cannot write the MP4 header of " + opt.target);
    }

    void openVideoEncoder(AVFormatContext* oc) {
        const AVCodec* enc = avcodec_find_encoder_by_name("libx264");
        if (!enc) fail("this FFmpeg has no H.264 encoder (libx264)");
        const AVStream* src = in->streams[vIndex];
        // yuv420p needs even sides: an odd last column or row is left out.
        outW = vDec->width & ~1;
        outH = vDec->height & ~1;
        if (outW < 2 || outH < 2) fail("the picture of " + opt.source + " is too small for H.264");
        // The recording's own rate (FLV metadata, AVI header) first: a still screen
        // stores few pictures, and a rate guessed from them would stretch the last one.
        AVRational rate = src->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000)
            rate = av_guess_frame_rate(in.get(), const_cast<AVStream*>(src), nullptr);
        if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000) rate = AVRational{kFallbackFrameRate, 1};
        vEnc.reset(avcodec_alloc_context3(enc));
        if (!vEnc) fail("out of memory");
        vEnc->width = outW;
        vEnc->height = outH;
        vEnc->pix_fmt = AV_PIX_FMT_YUV420P;
        // The source's own clock (milliseconds in FLV, frames in AVI): every picture
        // keeps the time it had, and FLV's skipped still pictures stay skipped.
        vEnc->time_base = src->time_base;
        vEnc->framerate = rate;
        vEnc->gop_size = std::max(1, static_cast<int>(av_q2d(rate) * kKeyFrameSeconds));
        vEnc->sample_aspect_ratio = AVRational{1, 1};
        // The pictures are converted with BT.601 (swscale's default): say so, or
        // players take HD video for BT.709 and shift the colours.
        vEnc->colorspace = AVCOL_SPC_SMPTE170M;
        vEnc->color_primaries = AVCOL_PRI_SMPTE170M;
        vEnc->color_trc = AVCOL_TRC_SMPTE170M;
        vEnc->color_range = AVCOL_RANGE_MPEG;
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) vEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", kPreset, 0);
        av_dict_set_int(&opts, "crf", kCrf, 0);
        const int rc = avcodec_open2(vEnc.get(), enc, &opts);
        av_dict_free(&opts);
        check(rc, "cannot open the H.264 encoder");
        frameTicks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), vEnc->time_base));
        vOut = avformat_new_stream(oc, nullptr);
        if (!vOut) fail("out of memory");
        check(avcodec_parameters_from_context(vOut->codecpar, vEnc.get()), "cannot describe the video stream");
        vOut->time_base = vEnc->time_base;
        vOut->avg_frame_rate = rate;

        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = outW;
        picture->height = outH;
        check(av_frame_get_buffer(picture.get(), 0), "out of memory for a picture");
    }

    void openAudioEncoder(AVFormatContext* oc) {
        const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!enc) fail("this FFmpeg has no AAC encoder");
        const int channels = std::clamp(aDec->ch_layout.nb_channels, 1, 2);
        aEnc.reset(avcodec_alloc_context3(enc));
        if (!aEnc) fail("out of memory");
        aEnc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        aEnc->sample_rate = aDec->sample_rate > 0 ? aDec->sample_rate : 44100;
        av_channel_layout_default(&aEnc->ch_layout, channels);
        aEnc->bit_rate = static_cast<int64_t>(kAacBitRatePerChannel) * channels;
        aEnc->time_base = AVRational{1, aEnc->sample_rate};
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) aEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(aEnc.get(), enc, nullptr), "cannot open the AAC encoder");
        aOut = avformat_new_stream(oc, nullptr);
        if (!aOut) fail("out of memory");
        check(avcodec_parameters_from_context(aOut->codecpar, aEnc.get()), "cannot describe the audio stream");
        aOut->time_base = aEnc->time_base;
        fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, aEnc->frame_size > 0 ? aEnc->frame_size : 1024));
        if (!fifo) fail("out of memory");
    }

    // ---- video -------------------------------------------------------------------
    void videoPacket(const AVPacket* p) {
        check(avcodec_send_packet(vDec.get(), p), "cannot decode the video of " + opt.source);
        drainVideoDecoder();
    }

    void drainVideoDecoder() {
        for (;;) {
            const int rc = avcodec_receive_frame(vDec.get(), decoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "cannot decode the video of " + opt.source);
            encodePicture(*decoded);
            av_frame_unref(decoded.get());
        }
    }

    void encodePicture(const AVFrame& f) {
        int64_t pts = f.best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = lastVideoPts == AV_NOPTS_VALUE ? 0 : lastVideoPts + frameTicks;
        // H.264 needs rising times; a repeated time carries nothing new.
        if (lastVideoPts != AV_NOPTS_VALUE && pts <= lastVideoPts) return;
        // The same size as the stream: crop to even sides; another size: scale.
        const bool sameSize = f.width == vDec->width && f.height == vDec->height;
        const int srcW = sameSize ? outW : f.width;
        const int srcH = sameSize ? outH : f.height;
        sws.reset(sws_getCachedContext(sws.release(), srcW, srcH, static_cast<AVPixelFormat>(f.format), outW, outH,
                                       AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP,
                                       nullptr, nullptr, nullptr));
        if (!sws) fail("cannot convert the pictures of " + opt.source);
        check(av_frame_make_writable(picture.get()), "out of memory for a picture");
        sws_scale(sws.get(), f.data, f.linesize, 0, srcH, picture->data, picture->linesize);
        picture->pts = pts;
        lastVideoPts = pts;
        check(avcodec_send_frame(vEnc.get(), picture.get()), "cannot encode H.264");
        drainEncoder(vEnc.get(), vOut);
    }

    // ---- sound -------------------------------------------------------------------
    void audioPacket(const AVPacket* p) {
        const int rc = avcodec_send_packet(aDec.get(), p);
        // A damaged sound packet costs its few milliseconds, not the export.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
            if (rc == AVERROR_INVALIDDATA) return;
            check(rc, "cannot decode the sound of " + opt.source);
        }
        drainAudioDecoder();
    }

    void drainAudioDecoder() {
        for (;;) {
            const int rc = avcodec_receive_frame(aDec.get(), decoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc == AVERROR_INVALIDDATA) continue;
            check(rc, "cannot decode the sound of " + opt.source);
            takeSound(*decoded);
            av_frame_unref(decoded.get());
        }
    }

    void ensurePlanes(int samples) {
        if (samples <= planeCapacity) return;
        freePlanes();
        planes.assign(static_cast<size_t>(aEnc->ch_layout.nb_channels), nullptr);
        check(av_samples_alloc(planes.data(), nullptr, aEnc->ch_layout.nb_channels, samples, AV_SAMPLE_FMT_FLTP, 0),
              "out of memory for sound");
        planeCapacity = samples;
    }

    void takeSound(const AVFrame& f) {
        if (!swr) {
            SwrContext* s = nullptr;
            check(swr_alloc_set_opts2(&s, &aEnc->ch_layout, AV_SAMPLE_FMT_FLTP, aEnc->sample_rate, const_cast<AVChannelLayout*>(&f.ch_layout),
                                      static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr),
                  "cannot convert the sound of " + opt.source);
            swr.reset(s);
            check(swr_init(swr.get()), "cannot convert the sound of " + opt.source);
        }
        const int room = swr_get_out_samples(swr.get(), f.nb_samples);
        ensurePlanes(std::max(room, 1));
        const int n = swr_convert(swr.get(), planes.data(), planeCapacity, const_cast<const uint8_t**>(f.extended_data),
                                  f.nb_samples);
        check(n, "cannot convert the sound of " + opt.source);
        if (n == 0) return;

        const int rate = aEnc->sample_rate;
        int64_t at = f.best_effort_timestamp;
        at = at == AV_NOPTS_VALUE ? audioNext : av_rescale_q(at, in->streams[aIndex]->time_base, AVRational{1, rate});
        if (audioNext == AV_NOPTS_VALUE) {
            audioNext = audioPts = at == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(0, at);
        }
        int skip = 0;
        const int64_t slack = static_cast<int64_t>(rate) * kAudioSlackMs / 1000;
        // A damaged time far beyond the recording's length is no gap to fill.
        const int64_t longest = av_rescale(durationUs > 0 ? durationUs : int64_t(3600) * AV_TIME_BASE, rate,
                                           AV_TIME_BASE);
        if (at != AV_NOPTS_VALUE && at - audioNext > slack && at - audioNext <= longest) {
            // A gap in the source: silence keeps the later sound at its time.
            padSilence(at - audioNext);
        } else if (at != AV_NOPTS_VALUE && audioNext - at > slack) {
            // Overlap: what is already placed stays, the repeated part goes.
            skip = static_cast<int>(std::min<int64_t>(n, audioNext - at));
        }
        if (n > skip) {
            std::vector<void*> from(planes.size());
            for (size_t c = 0; c < planes.size(); ++c)
                from[c] = planes[c] + static_cast<size_t>(skip) * sizeof(float);
            if (av_audio_fifo_write(fifo.get(), from.data(), n - skip) < n - skip) fail("out of memory for sound");
            audioNext += n - skip;
        }
        encodeSound(false);
    }

    void padSilence(int64_t samples) {
        // Written in slices so that a long gap needs no large buffer.
        constexpr int kChunk = 4096;
        static const std::vector<float> zeros(kChunk, 0.0f);
        std::vector<void*> from(static_cast<size_t>(aEnc->ch_layout.nb_channels),
                                const_cast<float*>(zeros.data()));
        while (samples > 0) {
            const int n = static_cast<int>(std::min<int64_t>(samples, kChunk));
            if (av_audio_fifo_write(fifo.get(), from.data(), n) < n) fail("out of memory for sound");
            samples -= n;
            audioNext += n;
            encodeSound(false);
        }
    }

    void encodeSound(bool last) {
        const int frameSize = aEnc->frame_size > 0 ? aEnc->frame_size : 1024;
        while (av_audio_fifo_size(fifo.get()) >= frameSize || (last && av_audio_fifo_size(fifo.get()) > 0)) {
            const int n = std::min(frameSize, av_audio_fifo_size(fifo.get()));
            av_frame_unref(sound.get());
            sound->nb_samples = n;
            sound->format = AV_SAMPLE_FMT_FLTP;
            sound->sample_rate = aEnc->sample_rate;
            check(av_channel_layout_copy(&sound->ch_layout, &aEnc->ch_layout), "out of memory for sound");
            check(av_frame_get_buffer(sound.get(), 0), "out of memory for sound");
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(sound->data), n) < n)
                fail("cannot read buffered sound");
            sound->pts = audioPts;
            audioPts += n;
            check(avcodec_send_frame(aEnc.get(), sound.get()), "cannot encode AAC");
            drainEncoder(aEnc.get(), aOut);
        }
    }

    // ---- both ----------------------------------------------------------------------
    void drainEncoder(AVCodecContext* enc, AVStream* st) {
        for (;;) {
            const int rc = avcodec_receive_packet(enc, encoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "cannot encode " + std::string(enc == vEnc.get() ? "H.264" : "AAC"));
            // The last picture lasts one frame period, as it did in the source.
            if (enc == vEnc.get() && encoded->duration <= 0) encoded->duration = frameTicks;
            av_packet_rescale_ts(encoded.get(), enc->time_base, st->time_base);
            encoded->stream_index = st->index;
            const int w = av_interleaved_write_frame(out->ctx(), encoded.get());
            if (w < 0) fail("cannot write " + opt.target + " (" + avText(w) + ")");
        }
    }

    void finish() {
        // Decoders first (their last pictures and sound), then the encoders.
        avcodec_send_packet(vDec.get(), nullptr);
        drainVideoDecoder();
        if (aDec) {
            avcodec_send_packet(aDec.get(), nullptr);
            drainAudioDecoder();
            encodeSound(true);
            check(avcodec_send_frame(aEnc.get(), nullptr), "cannot finish the AAC stream");
            drainEncoder(aEnc.get(), aOut);
        }
        check(avcodec_send_frame(vEnc.get(), nullptr), "cannot finish the H.264 stream");
        drainEncoder(vEnc.get(), vOut);
        if (lastVideoPts == AV_NOPTS_VALUE) fail(opt.source + " holds no pictures");
        const int rc = out->finish();
        if (rc < 0) fail("cannot finish " + opt.target + " (" + avText(rc) + ")");
    }

    int percentAt(const AVPacket& p) const {
        if (durationUs <= 0 || p.dts == AV_NOPTS_VALUE) return -1;
        const int64_t us = av_rescale_q(p.dts, in->streams[p.stream_index]->time_base, AV_TIME_BASE_Q);
        return static_cast<int>(std::clamp<int64_t>(us * 100 / durationUs, 0, 99));
    }
};

Mp4Exporter::Mp4Exporter(Options options) : options_(std::move(options)) {}
Mp4Exporter::~Mp4Exporter() = default;

void Mp4Exporter::run(const std::atomic<bool>& cancel, const std::function<void(int)>& progress) {
    const Options& o = options_;
    if (o.source.empty() || o.target.empty()) fail("the export needs a source and a target file");
    std::error_code ec;
    if (!fs::is_regular_file(o.source, ec)) fail("Video file not found: " + o.source);
    if (fs::exists(fs::symlink_status(o.target, ec))) {
        if (fs::equivalent(o.source, o.target, ec)) fail("the MP4 file would replace its own source " + o.source);
        if (!o.replace) fail(o.target + " already exists");
        if (fs::is_directory(o.target, ec)) fail(o.target + " is a folder");
    }
    logLine(5, "Mp4Exporter::run - " + o.source + " -> " + o.target);
    if (recordingContainer(o.source) == "mp4") {
        int shownCopy = -1;
        copyAsIs(o, cancel, [&](int percent) {
            if (percent > shownCopy) {
                shownCopy = percent;
                if (progress) progress(percent);
            }
        });
        return;
    }

    // A recording started meanwhile rewrites the work file under the reader: the
    // result would be cut short, so a changed source fails the export.
    struct stat before {};
    const bool known = ::stat(o.source.c_str(), &before) == 0;
    auto sourceChanged = [&] {
        struct stat now {};
        return known && (::stat(o.source.c_str(), &now) != 0 || now.st_ino != before.st_ino ||
                         now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    };

    State s(o);
    s.openInput();
    s.openOutput();
    int shown = -1;
    auto report = [&](int percent) {
        if (percent > shown) {
            shown = percent;
            if (progress) progress(percent);
        }
    };
    report(0);
    for (;;) {
        if (cancel) throw ExportCancelled();
        const int rc = av_read_frame(s.in.get(), s.packet.get());
        if (rc == AVERROR_EOF) break;
        // A cut-off or damaged tail ends the source there, as players treat it.
        if (rc < 0) {
            logLine(2, "Mp4Exporter::run - reading " + o.source + " stopped early: " + avText(rc));
            break;
        }
        const AVPacket& p = *s.packet;
        if (p.stream_index == s.vIndex) {
            s.videoPacket(&p);
        } else if (p.stream_index == s.aIndex) {
            s.audioPacket(&p);
        }
        report(s.percentAt(p));
        av_packet_unref(s.packet.get());
    }
    if (cancel) throw ExportCancelled();
    s.finish();
    if (cancel) throw ExportCancelled();
    if (sourceChanged()) fail(o.source + " changed while it was exported; export it again");
    ec = s.out->place(o.replace);
    if (ec) {
        if (ec == std::errc::file_exists) fail(o.target + " already exists");
        fail("cannot put the MP4 file in place at " + o.target + " (" + ec.message() + ")");
    }
    report(100);
    logLine(4, "Mp4Exporter::run - exported " + o.source + " to " + o.target);
}

// ---------------------------------------------------------------------------------
Mp4ExportJob::Mp4ExportJob(Mp4Exporter::Options options) : options_(std::move(options)) {}

Mp4ExportJob::~Mp4ExportJob() {
    if (!thread_) return;
    requestStop();
    // Only the job's own data is touched; it finishes (and cleans up) by itself.
    if (!join(15000)) logLine(2, "Timeout waiting for the export thread; leaving it");
}

void Mp4ExportJob::start() {
    thread_ = std::make_unique<WorkerThread>("Export Thread", [this] {
        try {
            run();
        } catch (...) {
            logLine(2, "Unknown exception while exporting video file");
        }
        done_ = true;
    });
}

bool Mp4ExportJob::join(int timeoutMs) { return !thread_ || thread_->tryJoin(timeoutMs); }

void Mp4ExportJob::run() {
    using namespace codes;
    auto& out = CoutboundQueue::instance();
    try {
        auto progress = [&](int percent) { out.post(chan::Main, msg::ExportProgress, percent); };
        if (GifExporter::IsGifTarget(options_.target)) {
            GifExporter({options_.source, options_.target, options_.replace, gifWidth_, gifRate_}).run(cancel_, progress);
        } else {
            Mp4Exporter exporter(options_);
            exporter.run(cancel_, progress);
        }
        out.post(chan::Main, msg::ExportDone, 0, 0, 0, 0, options_.target);
    } catch (const ExportCancelled& e) {
        logLine(4, "Mp4ExportJob::run - cancelled: " + options_.target);
        out.post(chan::Main, msg::ExportFailed, 1, 0, 0, 0, e.what());
    } catch (const std::exception& e) {
        logLine(2, std::string("Mp4ExportJob::run - ") + e.what());
        out.post(chan::Main, msg::ExportFailed, 0, 0, 0, 0, e.what());
    }
}
