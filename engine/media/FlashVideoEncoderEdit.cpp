// Editing side of the media writer: trimming (re-encode up to the next key frame, copy the
// rest), the voice-over merge (copy video along the replay map, voice-over as the sound)
// and reading a file's size. Results are written under a temporary name beside the target
// and renamed over it only when complete, so a failure leaves the old file as it was.
#include "engine/media/FlashVideoEncoder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "common/EngineCodes.h"
#include "common/UException.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/TemporaryOutput.h"

namespace fs = std::filesystem;

namespace {

// Millisecond time base. Every edit converts packet times into it and works in ms, and OutputFile
// asks for it on each output stream. write() rescales from it to whatever time base the muxer
// keeps.
constexpr AVRational kMs{1, 1000};
// A recording holds a picture at least every second (repeated pictures fill still
// stretches). A picture stamped far beyond what the pictures before it can span
// marks a damaged file: the merge would fill the leap with days of silence.
constexpr int64_t kMaxMsPerPicture = 10000;
// Allowance added to the picture-count bound before a picture time counts as a leap. For example,
// the 3rd picture may be stamped up to 3 × 10000 + 60000 = 90000 ms.
constexpr int64_t kTimestampSlackMs = 60000;
// openSource writes these prefixes to its error stream for any caller. The merge discards that
// stream and writes its own messages instead.
constexpr const char* kOpenFailedPrefix = "FlashVideoEncoder::trim_flv_file: Error - Couldn't open video file ";
constexpr const char* kNoInfoPrefix = "FlashVideoEncoder::trim_flv_file: Error - Couldn't find stream information in ";

// The collected error text is complete; unwinding to the error handling is all that is left.
struct ErrorOut {};

// Turns an FFmpeg error code into text. The buffer has the size FFmpeg gives for the longest error
// string.
std::string avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Only plain files: a path from outside must not reach FFmpeg's network or pipe protocols.
std::string fileUrl(const std::string& path) { return "file:" + path; }

// The caller owns the returned dictionary and frees it once avformat_open_input has consumed it.
// Open calls pass it so that only the "file" protocol is allowed.
AVDictionary* fileOnlyOptions() {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    return opts;
}

// Owns one opened demuxer, plus the indices of the first video and the first audio stream with a
// known codec (-1 when there is none). It cannot be copied, so exactly one owner closes the
// context.
struct InputFile {
    AVFormatContext* ctx = nullptr;
    int video = -1;
    int audio = -1;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { close(); }
    // avformat_close_input sets ctx to null. An explicit close() followed by the destructor
    // therefore closes only once.
    void close() noexcept {
        if (ctx) avformat_close_input(&ctx);
    }
};

// A source of an edit and how the error clean-up names it (null: closed silently).
struct EditSource {
    // The input to close. When name is null it is closed without a log line.
    InputFile* file;
    const char* name;
};

// The clean-up of every failed edit: the written file is given up (its temporary
// output goes, the target stays as it was), the sources are closed, and the collected
// text is thrown. kind ("trim", "merge") names the edit in the closing line.
[[noreturn]] void abandonEdit(const std::string& operation, const std::string& kind,
                              const std::string& text, const std::function<void()>& dropOutput,
                              std::initializer_list<EditSource> sources) {
    // Order of the clean-up: log the text, give up the output (the target stays untouched), close
    // each source, then throw. Because it always throws, callers inside a catch block need no
    // return value after it.
    logLine(2, "Leaving " + operation + " from errorout: " + text);
    logLine(5, "Closing merge target file (in error handling).");
    dropOutput();
    for (const EditSource& s : sources) {
        if (s.name) logLine(5, std::string("Closing ") + s.name + " file (in error handling).");
        s.file->close();
    }
    logLine(5, "Done closing " + kind + " files (in error handling).");
    throw UException(text);
}

// Opens a file for reading and finds its first video and audio stream. 0 on success,
// -1 when it cannot be opened, -2 without stream information; the text goes to err.
int openSource(const std::string& path, InputFile& in, std::ostringstream& err) {
    // The options are freed right after the open. The whitelist limits the open to plain files.
    AVDictionary* opts = fileOnlyOptions();
    int rc = avformat_open_input(&in.ctx, fileUrl(path).c_str(), nullptr, &opts);
    av_dict_free(&opts);
    // On failure avformat_open_input leaves in.ctx null, so the InputFile has nothing to close.
    if (rc < 0) {
        err << kOpenFailedPrefix << path << " (" << avErrorText(rc) << ")";
        return -1;
    }
    // On -2 the context stays open. trim_flv_file relies on this to look at nb_streams of an empty
    // segment.
    rc = avformat_find_stream_info(in.ctx, nullptr);
    if (rc < 0) {
        err << kNoInfoPrefix << path;
        return -2;
    }
    // The first stream of each type with a codec id wins; later streams of the same type are
    // ignored.
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        const AVCodecParameters* par = in.ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && in.video < 0 && par->codec_id != AV_CODEC_ID_NONE)
            in.video = static_cast<int>(i);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && in.audio < 0 && par->codec_id != AV_CODEC_ID_NONE)
            in.audio = static_cast<int>(i);
    }
    return 0;
}

// The packet's decoding time in ms (its presentation time when it has none).
int64_t dtsMs(const AVPacket* pkt, const AVStream* st) {
    // An untimed packet yields AV_NOPTS_VALUE, which callers use to skip it. Example: in a 1/90000
    // time base, a dts of 180000 becomes 2000 ms.
    const int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (t == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(t, st->time_base, kMs);
}

// Packet owner: it is allocated in the member initializer and the constructor throws when that
// failed. av_packet_free also drops any data the packet still references.
struct PacketHolder {
    AVPacket* p = av_packet_alloc();
    PacketHolder() {
        if (!p) throw UException("out of memory");
    }
    ~PacketHolder() { av_packet_free(&p); }
    PacketHolder(const PacketHolder&) = delete;
    PacketHolder& operator=(const PacketHolder&) = delete;
};

// Frame owner built like PacketHolder. av_frame_free releases the buffers of any picture still
// referenced.
struct FrameHolder {
    AVFrame* f = av_frame_alloc();
    FrameHolder() {
        if (!f) throw UException("out of memory");
    }
    ~FrameHolder() { av_frame_free(&f); }
    FrameHolder(const FrameHolder&) = delete;
    FrameHolder& operator=(const FrameHolder&) = delete;
};

// c stays null until openDecoder or SilenceEncoder fills it; avcodec_free_context accepts a null
// context.
struct CodecHolder {
    AVCodecContext* c = nullptr;
    ~CodecHolder() { avcodec_free_context(&c); }
};

// Reads the next packet; false at the end. A damaged file ends with an error.
bool readPacket(AVFormatContext* ctx, AVPacket* pkt, const std::string& path) {
    // AVERROR_EOF is the normal end. Any other negative result throws, so a damaged file aborts
    // the edit instead of producing a silently truncated result.
    const int rc = av_read_frame(ctx, pkt);
    if (rc == AVERROR_EOF) return false;
    if (rc < 0) throw UException("error reading " + path + ": " + avErrorText(rc));
    return true;
}

// Sets up a decoder from the stream's parameters, with pkt_timebase so the decoder knows the
// stream's time units. One thread: make_segment takes a packet's picture right after sending it,
// and threaded decoding can hold pictures back.
void openDecoder(CodecHolder& dec, const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) throw UException(std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id));
    dec.c = avcodec_alloc_context3(codec);
    if (!dec.c) throw UException("out of memory");
    if (avcodec_parameters_to_context(dec.c, st->codecpar) < 0) throw UException("bad codec parameters");
    dec.c->pkt_timebase = st->time_base;
    dec.c->thread_count = 1;
    const int rc = avcodec_open2(dec.c, codec, nullptr);
    if (rc < 0) throw UException(std::string("could not open the decoder ") + codec->name + ": " + avErrorText(rc));
}

// A temporary FLV file (MP4 for a target named .mp4, index in front) beside the
// target, renamed over the target by commit().
class OutputFile {
public:
    // The muxer is chosen from the target's name. For MP4, faststart makes the muxer move the
    // index to the front when the file is finished.
    explicit OutputFile(const std::string& target)
        : file_(target, isMp4Name(target) ? "mp4" : "flv",
                "FlashVideoEncoder: av_alloc_format_context() failed - memory error"),
          target_(target) {
        if (isMp4Name(target) && av_opt_set(file_.ctx()->priv_data, "movflags", "faststart", 0) < 0)
            throw UException("FlashVideoEncoder: av_alloc_format_context() failed - memory error");
    }
    // Case-sensitive suffix test, so a name ending in ".MP4" gets FLV.
    static bool isMp4Name(const std::string& name) {
        return name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp4") == 0;
    }

    // Output stream described by par (index in the order of the calls).
    int addStream(const AVCodecParameters* par) {
        // Streams must be added before open(), since the header describes them. The kMs time base
        // is only a request to the muxer, which is why write() rescales into st->time_base. A
        // last_ slot is added per stream, starting untimed.
        AVStream* st = avformat_new_stream(file_.ctx(), nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, par) < 0)
            throw UException("could not add a stream to " + target_);
        // The muxer picks the FLV codec identifier from the codec.
        st->codecpar->codec_tag = 0;
        st->time_base = kMs;
        last_.push_back(AV_NOPTS_VALUE);
        return st->index;
    }

    // Opens the temporary file, then writes the header. Callers add all streams first.
    void open() {
        int rc = file_.openFile();
        if (rc < 0) {
            logLine(2, "open_flv_file: Could not open " + file_.temp() + ", error: " + avErrorText(rc));
            throw UException("FlashVideoEncoder::open_flv_file: url_fopen() failed - could not open output file");
        }
        rc = file_.writeHeader();
        if (rc < 0) throw UException("could not write the header of " + target_ + ": " + avErrorText(rc));
    }

    // Writes a packet timed in ms. Times never go backwards within a stream.
    void write(AVPacket* pkt, int stream, int64_t dts, int64_t pts) {
        // Keeps dts rising within the stream and moves pts by the same amount. Example: last 500,
        // dts 480, pts 520 becomes dts 501, pts 541. pts is then raised to dts when it would come
        // first.
        int64_t& last = last_[static_cast<size_t>(stream)];
        if (last != AV_NOPTS_VALUE && dts <= last) {
            pts += last + 1 - dts;
            dts = last + 1;
        }
        if (pts < dts) pts = dts;
        last = dts;
        AVStream* st = file_.ctx()->streams[stream];
        pkt->stream_index = stream;
        pkt->dts = av_rescale_q(dts, kMs, st->time_base);
        pkt->pts = av_rescale_q(pts, kMs, st->time_base);
        if (pkt->duration > 0) pkt->duration = std::max<int64_t>(1, pkt->duration);
        // The byte position belongs to the source file, so it is cleared.
        pkt->pos = -1;
        const int rc = av_interleaved_write_frame(file_.ctx(), pkt);
        if (rc < 0) throw UException("error writing " + target_ + ": " + avErrorText(rc));
    }

    // Time (ms) of the last packet written to the stream, or -1.
    int64_t last(int stream) const {
        // -1 until a packet was written to the stream. trim_flv_file uses this to demand at least
        // one video packet.
        const int64_t v = last_[static_cast<size_t>(stream)];
        return v == AV_NOPTS_VALUE ? -1 : v;
    }

    // The target is replaced only after the header exists and the trailer has been written
    // successfully. On any throw the target keeps its old content.
    void commit() {
        if (!file_.headerWritten()) throw UException("no header was written to " + target_);
        if (const int rc = file_.finish(); rc < 0)
            throw UException("could not finish " + target_ + ": " + avErrorText(rc));
        if (const std::error_code ec = file_.place(true))
            throw UException("could not replace " + target_ + ": " + ec.message());
    }

private:
    // The temporary file beside the target; abandonEdit gives it up by destroying the OutputFile.
    TemporaryOutput file_;
    std::string target_;
    // Per output stream: the ms dts of the last packet written, or AV_NOPTS_VALUE before the first
    // packet.
    std::vector<int64_t> last_;
};

// Frames of silence in the voice-over's format, for a voice-over shorter than the video.
class SilenceEncoder {
public:
    // Builds an encoder matching the voice-over: libmp3lame for MP3 when it exists, otherwise the
    // default encoder for the codec. Channels are clamped to 1..2, the rate defaults to 44100 and
    // the bit rate to kAudioBitRate. The first sample format the encoder lists is used. The time
    // base of 1/rate makes pts a sample count.
    explicit SilenceEncoder(const AVCodecParameters* par) {
        const AVCodec* codec =
            par->codec_id == AV_CODEC_ID_MP3 ? avcodec_find_encoder_by_name("libmp3lame") : nullptr;
        if (!codec) codec = avcodec_find_encoder(par->codec_id);
        if (!codec) throw UException(std::string("no encoder for ") + avcodec_get_name(par->codec_id));
        ctx_.c = avcodec_alloc_context3(codec);
        if (!ctx_.c) throw UException("out of memory");
        const int channels = std::clamp(par->ch_layout.nb_channels, 1, 2);
        ctx_.c->sample_rate = par->sample_rate > 0 ? par->sample_rate : 44100;
        av_channel_layout_default(&ctx_.c->ch_layout, channels);
        ctx_.c->bit_rate = par->bit_rate > 0 ? par->bit_rate : FlashVideoEncoder::kAudioBitRate;
        ctx_.c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        ctx_.c->time_base = AVRational{1, ctx_.c->sample_rate};
        int rc = avcodec_open2(ctx_.c, codec, nullptr);
        // A fixed frame size is required because the same frame is sent on every call.
        if (rc < 0 || ctx_.c->frame_size <= 0)
            throw UException("FlashVideoEncoder::open_audio: avcodec_open() failed - could not open codec");
        frame_.f->format = ctx_.c->sample_fmt;
        frame_.f->nb_samples = ctx_.c->frame_size;
        frame_.f->sample_rate = ctx_.c->sample_rate;
        if (av_channel_layout_copy(&frame_.f->ch_layout, &ctx_.c->ch_layout) < 0 ||
            av_frame_get_buffer(frame_.f, 0) < 0)
            throw UException("out of memory");
        // The frame is filled with silence once and resent unchanged on every encode.
        av_samples_set_silence(frame_.f->data, 0, frame_.f->nb_samples, channels, ctx_.c->sample_fmt);
    }

    // Length of one silence frame. Example: 1152 samples at 44100 Hz is about 0.0261 s.
    double frameSeconds() const { return static_cast<double>(ctx_.c->frame_size) / ctx_.c->sample_rate; }

    // Encodes one frame (nullptr: flushes) and hands every packet out.
    template <typename Sink>
    void encode(bool flush, Sink&& sink) {
        // next_ counts samples, so the frames follow each other without gaps. A flush sends null,
        // and AVERROR_EOF from a repeated flush is accepted. Packets are then received until the
        // encoder wants more input or is drained; empty packets are skipped.
        frame_.f->pts = flush ? AV_NOPTS_VALUE : next_;
        if (!flush) next_ += ctx_.c->frame_size;
        int rc = avcodec_send_frame(ctx_.c, flush ? nullptr : frame_.f);
        if (rc < 0 && rc != AVERROR_EOF) throw UException("FlashVideoEncoder::write_audio_frame: encoder error");
        for (;;) {
            rc = avcodec_receive_packet(ctx_.c, pkt_.p);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw UException("FlashVideoEncoder::write_audio_frame: encoder error");
            if (pkt_.p->size > 0) sink(pkt_.p);
            av_packet_unref(pkt_.p);
        }
    }

private:
    CodecHolder ctx_;
    FrameHolder frame_;
    PacketHolder pkt_;
    int64_t next_ = 0;
};

// Frame rate of a stream as the writer wants it: whole frames per second, 1..60.
int frameRateOf(const AVStream* st) {
    // Uses the average rate, then r_frame_rate, then 15. The result is rounded and clamped.
    // Example: 30000/1001 becomes 30.
    AVRational r = st->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) r = st->r_frame_rate;
    if (r.num <= 0 || r.den <= 0) return 15;
    return std::clamp(static_cast<int>(std::lround(av_q2d(r))), 1, 60);
}

}  // namespace

// ---------------------------------------------------------------------------------------
int64_t FlashVideoEncoder::make_segment(const std::string& source, const std::string& segmentPath, int startMs) {
    logLine(6, "Make segment video: " + source);
    std::ostringstream err;
    InputFile in;
    // Stays kNoKeyFrame unless a key frame at or after the start mark ends the segment.
    int64_t keyDts = kNoKeyFrame;
    // Two levels: the inner catch turns any exception into text in err and an ErrorOut. ErrorOut
    // passes through unchanged so its text is not added twice, and the outer catch runs
    // abandonEdit.
    try {
        try {
            if (openSource(source, in, err) < 0) throw ErrorOut{};
            if (in.video < 0) {
                err << "FlashVideoEncoder::make_segment: Error - Couldn't find video stream information in " << source;
                throw ErrorOut{};
            }
            if (in.audio < 0) {
                // Not fatal: the trim goes on without sound.
                logLine(5, "FlashVideoEncoder::make_segment: Error - Couldn't find audio stream information in " + source);
            }
            AVStream* vs = in.ctx->streams[in.video];
            AVStream* as = in.audio >= 0 ? in.ctx->streams[in.audio] : nullptr;
            // The segment is re-encoded with the source's own codec, so trim_flv_file can copy the
            // rest of the source behind it.
            const AVCodecID vcodec = vs->codecpar->codec_id;
            if (vcodec != AV_CODEC_ID_FLV1 && vcodec != AV_CODEC_ID_FLASHSV)
                throw UException(std::string("unsupported video codec ") + avcodec_get_name(vcodec) + " in " + source);
            if (startMs < 0) throw UException("the start mark is negative");

            CodecHolder vdec;
            openDecoder(vdec, vs);
            CodecHolder adec;
            if (as) openDecoder(adec, as);

            const int rate = frameRateOf(vs);
            // The writer takes the source's codec, size and bit rate (400000 when unknown), a GOP
            // of 6 × rate and max quantizer 8. It also takes the decoder's pixel format, so
            // decoded pictures are copied in as they are.
            AVFrame* picture = open_video(vcodec, vs->codecpar->width, vs->codecpar->height,
                                          static_cast<int>(vs->codecpar->bit_rate > 0 ? vs->codecpar->bit_rate : 400000),
                                          rate, 6 * rate, vdec.c->pix_fmt, 8);
            int16_t* samples = nullptr;
            int frameBytes = 0;
            std::unique_ptr<SwrContext, SwrFree> swr;
            // What the converter was set up for: an FLV file may announce another
            // sound format in any packet, and the converter would read channels
            // the frame does not have.
            int swrFormat = -1, swrChannels = 0, swrRate = 0;
            // The sound keeps the decoder's sample rate. The converter changes only the format, to
            // interleaved 16-bit, and the channel layout, to the clamped channel count.
            if (as) {
                const int channels = std::clamp(adec.c->ch_layout.nb_channels, 1, 2);
                samples = open_audio(as->codecpar->codec_id,
                                     static_cast<int>(as->codecpar->bit_rate > 0 ? as->codecpar->bit_rate : kAudioBitRate),
                                     adec.c->sample_rate, channels, frameBytes);
                std::memset(samples, 0, static_cast<size_t>(frameBytes));
                AVChannelLayout outLayout;
                av_channel_layout_default(&outLayout, channels);
                SwrContext* s = nullptr;
                int rc = swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, adec.c->sample_rate, &adec.c->ch_layout,
                                             adec.c->sample_fmt, adec.c->sample_rate, 0, nullptr);
                // swr_alloc_set_opts2 copies the layout, so the local copy is released here,
                // before any throw.
                av_channel_layout_uninit(&outLayout);
                swr.reset(s);
                if (rc < 0 || !swr || swr_init(swr.get()) < 0) throw UException("could not convert the sound");
                swrFormat = adec.c->sample_fmt;
                swrChannels = adec.c->ch_layout.nb_channels;
                swrRate = adec.c->sample_rate;
            }
            // The file is opened only after both streams exist, because the header describes them.
            open_flv_file(segmentPath);

            PacketHolder pkt;
            FrameHolder decoded;
            FrameHolder held;  // the latest picture before the start mark
            std::vector<uint8_t> pcm;  // interleaved s16 waiting for a whole frame
            // started: a picture was written. anyAtStart: a video packet at or after the start
            // mark was seen. stop: the key frame that ends the segment was reached.
            bool started = false;
            bool anyAtStart = false;
            bool stop = false;

            // The picture must keep the writer's size and format. av_frame_make_writable gives the
            // writer's frame its own buffer when another reference still shares it, and the ms
            // time is passed as microseconds.
            auto writePicture = [&](const AVFrame* from, int64_t ms) {
                if (from->width != picture->width || from->height != picture->height || from->format != picture->format)
                    throw UException("the picture size changes inside " + source);
                if (av_frame_make_writable(picture) < 0 || av_frame_copy(picture, from) < 0)
                    throw UException("could not copy a picture");
                write_video_frame(picture, ms * 1000);
            };

            // Every video packet is decoded, even before the start mark, so the decoder holds the
            // references that later pictures need.
            while (!stop && readPacket(in.ctx, pkt.p, source)) {
                const AVStream* st = in.ctx->streams[pkt.p->stream_index];
                const int64_t dts = dtsMs(pkt.p, st);
                if (pkt.p->stream_index == in.video && dts != AV_NOPTS_VALUE) {
                    const bool keyPacket = (pkt.p->flags & AV_PKT_FLAG_KEY) != 0;
                    int rc = avcodec_send_packet(vdec.c, pkt.p);
                    bool gotPicture = false;
                    if (rc >= 0) {
                        av_frame_unref(decoded.f);
                        rc = avcodec_receive_frame(vdec.c, decoded.f);
                        gotPicture = rc >= 0;
                    }
                    // Before the start mark only the latest decoded picture is kept, as a new
                    // reference.
                    if (dts < startMs) {
                        if (gotPicture) {
                            av_frame_unref(held.f);
                            if (av_frame_ref(held.f, decoded.f) < 0) throw UException("out of memory");
                        }
                    } else {
                        anyAtStart = true;
                        // Only the container's key flag says that copying may start here:
                        // some decoders mark every picture as a key frame.
                        if (keyPacket) {
                            // The picture showing at the start mark leads when the key frame comes later.
                            if (!started && dts > startMs && held.f->buf[0]) {
                                writePicture(held.f, 0);
                                started = true;
                            }
                            // The key packet itself is not encoded; trim_flv_file copies the
                            // source from it. A key frame exactly at the start mark leaves the
                            // segment without pictures.
                            keyDts = dts;
                            stop = true;
                        } else if (gotPicture) {
                            // Example: start 5000, held picture from 4800, non-key picture at
                            // 5300. The held picture goes in at 0 and the new one at 300 ms.
                            if (!started && dts > startMs && held.f->buf[0]) writePicture(held.f, 0);
                            started = true;
                            writePicture(decoded.f, dts - startMs);
                        }
                    }
                } else if (as && pkt.p->stream_index == in.audio) {
                    // Every frame decoded from a packet carries that packet's dts. Sound is
                    // decoded from the beginning but kept only from the start mark on.
                    if (avcodec_send_packet(adec.c, pkt.p) >= 0) {
                        while (avcodec_receive_frame(adec.c, decoded.f) >= 0) {
                            if (dts != AV_NOPTS_VALUE && dts >= startMs) {
                                if (decoded.f->format != swrFormat || decoded.f->ch_layout.nb_channels != swrChannels ||
                                    decoded.f->sample_rate != swrRate)
                                    throw UException("the sound of " + source +
                                                     " changes its format midway; the file is damaged");
                                const int channels = std::clamp(swrChannels, 1, 2);
                                // The buffer is grown to the converter's upper bound and cut back
                                // to what it returned. Each sample takes channels × 2 bytes, so
                                // 1152 stereo samples take 4608 bytes.
                                const int outMax = swr_get_out_samples(swr.get(), decoded.f->nb_samples);
                                if (outMax > 0) {
                                    const size_t at = pcm.size();
                                    pcm.resize(at + static_cast<size_t>(outMax) * static_cast<size_t>(channels) * 2);
                                    uint8_t* out[1] = {pcm.data() + at};
                                    const int n = swr_convert(swr.get(), out, outMax,
                                                              const_cast<const uint8_t**>(decoded.f->extended_data),
                                                              decoded.f->nb_samples);
                                    pcm.resize(at + static_cast<size_t>(std::max(n, 0)) * static_cast<size_t>(channels) * 2);
                                }
                                // Only whole blocks of frameBytes go to the writer. The rest waits
                                // in pcm for the next packet, and a remainder left after the loop
                                // is not written.
                                size_t used = 0;
                                while (pcm.size() - used >= static_cast<size_t>(frameBytes)) {
                                    std::memcpy(samples, pcm.data() + used, static_cast<size_t>(frameBytes));
                                    write_audio_frame(samples);
                                    used += static_cast<size_t>(frameBytes);
                                }
                                pcm.erase(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(used));
                            }
                            av_frame_unref(decoded.f);
                        }
                    }
                }
                av_packet_unref(pkt.p);
            }
            // Without a key frame the segment must hold at least one picture at or after the start
            // mark.
            if (!stop) {
                // No key frame after the start mark: the segment is the whole rest, which
                // is a complete result as long as it holds a picture.
                if (!anyAtStart) throw UException("Video shorter than beginning trim point");
                if (!started) throw UException("Video is too short for trimming");
                keyDts = kNoKeyFrame;
            }
        } catch (const ErrorOut&) {
            throw;
        } catch (const std::exception& e) {
            err << "FlashVideoEncoder:: make_segment: Error trimming file - " << e.what();
            throw ErrorOut{};
        }
        logLine(5, "Closing segment target file.");
        // close_flv_file drains the encoders and writes the trailer.
        if (close_flv_file() < 0) {
            err << "FlashVideoEncoder:: make_segment: Error trimming file - could not finish " << segmentPath;
            throw ErrorOut{};
        }
        logLine(5, "Closing trim video source file.");
        in.close();
        logLine(5, "Done closing make_segment files.");
        return keyDts;
    } catch (const ErrorOut&) {
        // Failure closes the writer and deletes the partial segment.
        abandonEdit(
            "make_segment", "trim", err.str(),
            [&] {
                close_flv_file();
                std::error_code ec;
                fs::remove(segmentPath, ec);
            },
            {{&in, "trim video source"}});
    }
}

// ---------------------------------------------------------------------------------------
void FlashVideoEncoder::trim_flv_file(const std::string& source, const std::string& target,
                                      const std::string& segmentPath, int64_t keyFrameDts, int startMs, int endMs) {
    logLine(6, "Trim video: " + source);
    logLine(6, "Trim target: " + target);
    std::ostringstream err;
    InputFile in;
    // The segment made by make_segment.
    InputFile seg;
    std::unique_ptr<OutputFile> out;
    try {
        try {
            if (openSource(source, in, err) < 0) throw ErrorOut{};
            if (in.video < 0) {
                err << "FlashVideoEncoder::trim_flv_file: Error - Couldn't find video stream information in " << source;
                throw ErrorOut{};
            }
            if (in.audio < 0)
                logLine(5, "FlashVideoEncoder::trim_flv_file: Error - Couldn't find audio stream information in " + source);
            {
                // A start mark on a key frame leaves a segment without packets, which has no
                // stream information to find; it is still a valid (empty) segment.
                std::ostringstream segErr;
                const int rc = openSource(segmentPath, seg, segErr);
                if (rc == -1 || (rc == -2 && seg.ctx->nb_streams > 0)) {
                    err << segErr.str();
                    throw ErrorOut{};
                }
            }
            // Checked only after both inputs are open, so a bad mark is reported through the same
            // error path.
            if (endMs <= startMs) throw UException("the end mark is not after the start mark");

            // The segment was re-encoded with the source's codecs and sizes, so the source's
            // streams describe both.
            out = std::make_unique<OutputFile>(target);
            // The output streams take the source's parameters, and the segment is copied into them
            // too.
            const int outVideo = out->addStream(in.ctx->streams[in.video]->codecpar);
            const int outAudio = in.audio >= 0 ? out->addStream(in.ctx->streams[in.audio]->codecpar) : -1;
            out->open();

            // The segment covers [start, key frame); nothing of it beyond the end mark.
            const int64_t segEnd =
                std::min<int64_t>(static_cast<int64_t>(endMs) - startMs,
                                  keyFrameDts == kNoKeyFrame ? INT64_MAX : keyFrameDts - startMs);
            PacketHolder pkt;
            // The segment is already timed from the start mark, so its packets are copied at their
            // own times.
            while (readPacket(seg.ctx, pkt.p, segmentPath)) {
                const AVStream* st = seg.ctx->streams[pkt.p->stream_index];
                const int64_t dts = dtsMs(pkt.p, st);
                const int64_t pts = pkt.p->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt.p->pts, st->time_base, kMs) : dts;
                int to = -1;
                if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) to = outVideo;
                if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) to = outAudio;
                // Untimed packets and streams other than video and audio are dropped.
                if (to >= 0 && dts != AV_NOPTS_VALUE && dts < segEnd) {
                    pkt.p->duration = av_rescale_q(pkt.p->duration, st->time_base, kMs);
                    out->write(pkt.p, to, dts, pts);
                }
                av_packet_unref(pkt.p);
            }

            // The source is copied only when its key frame comes before the end mark.
            if (keyFrameDts != kNoKeyFrame && keyFrameDts < endMs) {
                // Example: key frame 6200, start 5000, so shift is 1200. A source packet at 6500
                // lands at 1200 + 300 = 1500 ms.
                const int64_t shift = keyFrameDts - startMs;
                // Reading starts at the beginning of the source. Packets before the key frame are
                // passed over by the dts test, and the first packet of any stream at or past the
                // end mark stops the copy.
                while (readPacket(in.ctx, pkt.p, source)) {
                    const AVStream* st = in.ctx->streams[pkt.p->stream_index];
                    const int64_t dts = dtsMs(pkt.p, st);
                    if (dts == AV_NOPTS_VALUE) {
                        av_packet_unref(pkt.p);
                        continue;
                    }
                    if (dts >= endMs) break;
                    int to = -1;
                    if (pkt.p->stream_index == in.video) to = outVideo;
                    if (pkt.p->stream_index == in.audio) to = outAudio;
                    if (to >= 0 && dts >= keyFrameDts) {
                        const int64_t pts =
                            pkt.p->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt.p->pts, st->time_base, kMs) : dts;
                        pkt.p->duration = av_rescale_q(pkt.p->duration, st->time_base, kMs);
                        out->write(pkt.p, to, shift + dts - keyFrameDts, shift + pts - keyFrameDts);
                    }
                    av_packet_unref(pkt.p);
                }
            }
            if (out->last(outVideo) < 0) throw UException("Trim points do not leave enough video to create a valid output file");
            logLine(5, "Closing trim video source file.");
            // The inputs are closed before the result is renamed over the target.
            in.close();
            seg.close();
            out->commit();
            logLine(5, "Done closing trim files.");
        } catch (const ErrorOut&) {
            throw;
        } catch (const std::exception& e) {
            err << "FlashVideoEncoder::trim_flv_file: Error trimming file - " << e.what();
            throw ErrorOut{};
        }
    } catch (const ErrorOut&) {
        // Giving up the output discards the temporary file. The segment input is closed without a
        // log line.
        abandonEdit("trim_flv_file", "trim", err.str(), [&] { out.reset(); },
                    {{&in, "trim video source"}, {&seg, nullptr}});
    }
}

// ---------------------------------------------------------------------------------------
void FlashVideoEncoder::merge_flv_files_with_map(const std::string& video, const std::string& voiceOver,
                                                 const std::string& target, VoiceOverMap map) {
    static const char* kPrefix = "FlashVideoEncoder::merge_flv_files_with_map: Error - ";
    logLine(6, "A: Voice-over merge video: " + video);
    logLine(6, "Voice-over merge audio: " + voiceOver);
    logLine(6, "Voice-over merge target: " + target);
    std::ostringstream err;
    InputFile vin;
    InputFile ain;
    std::unique_ptr<OutputFile> out;
    try {
        try {
            {
                // openSource's own text is not used. The merge reports an open failure (-1) apart
                // from missing stream information or stream.
                std::ostringstream ignored;
                const int rc = openSource(video, vin, ignored);
                if (rc == -1) {
                    err << kPrefix << "Couldn't open video file " << video;
                    throw ErrorOut{};
                }
                if (rc < 0 || vin.video < 0) {
                    err << kPrefix << "Couldn't find video stream information in " << video;
                    throw ErrorOut{};
                }
            }
            {
                std::ostringstream ignored;
                const int rc = openSource(voiceOver, ain, ignored);
                if (rc == -1) {
                    err << kPrefix << "Couldn't open audio file " << voiceOver;
                    throw ErrorOut{};
                }
                if (rc < 0 || ain.audio < 0) {
                    err << kPrefix << "Couldn't find audio stream information in " << voiceOver;
                    throw ErrorOut{};
                }
            }
            const AVStream* vs = vin.ctx->streams[vin.video];
            const AVStream* as = ain.ctx->streams[ain.audio];
            const AVCodecID vcodec = vs->codecpar->codec_id;
            // Video packets are copied, not re-encoded, so these four codecs are accepted as they
            // are.
            if (vcodec != AV_CODEC_ID_FLV1 && vcodec != AV_CODEC_ID_FLASHSV && vcodec != AV_CODEC_ID_H264 &&
                vcodec != AV_CODEC_ID_VP6F)
                throw UException(std::string("unsupported video codec ") + avcodec_get_name(vcodec) + " in " + video);

            out = std::make_unique<OutputFile>(target);
            const int outVideo = out->addStream(vs->codecpar);
            // The voice-over's parameters define the only sound stream; the recording's sound is
            // dropped.
            const int outAudio = out->addStream(as->codecpar);
            out->open();

            // One MP3 frame when the stream does not say (1152 samples at 44.1 kHz).
            const int rate = as->codecpar->sample_rate > 0 ? as->codecpar->sample_rate : 44100;
            const int frameSamples = as->codecpar->frame_size > 0 ? as->codecpar->frame_size : 1152;
            const double defaultAudioSeconds = static_cast<double>(frameSamples) / rate;

            std::unique_ptr<SilenceEncoder> silence;
            // offsetMs: paused time added to every later picture. nextSwitch: map time of the next
            // state change, -1 when none is left. nextHeld: whether that change pauses.
            double audioTime = 0;      // end of the sound written so far, s
            double silenceCursor = 0;  // time of the next silence packet, s
            bool exhausted = false;
            bool held = false;
            double holdStart = 0;
            int64_t offsetMs = 0;
            double nextSwitch = -1;
            bool nextHeld = false;
            // The first entry is taken as it is. Later entries that repeat the current state are
            // skipped in the switch below.
            if (!map.empty()) {
                nextSwitch = map.front().first;
                nextHeld = map.front().second == 0;
                map.pop_front();
            }

            PacketHolder apkt;
            // Voice-over packets keep their own times. audioTime follows the furthest end (pts +
            // duration), with one default frame when the duration is missing.
            auto copyVoicePacket = [&]() -> bool {  // false at the voice-over's end
                if (!readPacket(ain.ctx, apkt.p, voiceOver)) return false;
                if (apkt.p->stream_index == ain.audio) {
                    const AVStream* st = ain.ctx->streams[ain.audio];
                    const int64_t dts = dtsMs(apkt.p, st);
                    if (dts != AV_NOPTS_VALUE) {
                        const int64_t pts = apkt.p->pts != AV_NOPTS_VALUE ? av_rescale_q(apkt.p->pts, st->time_base, kMs) : dts;
                        const double dur = apkt.p->duration > 0 ? av_q2d(st->time_base) * static_cast<double>(apkt.p->duration)
                                                                : defaultAudioSeconds;
                        apkt.p->duration = av_rescale_q(apkt.p->duration, st->time_base, kMs);
                        out->write(apkt.p, outAudio, dts, pts);
                        audioTime = std::max(audioTime, static_cast<double>(pts) / 1000.0 + dur);
                    }
                }
                av_packet_unref(apkt.p);
                return true;
            };
            // Silence is stamped at its own cursor, rounded to ms, with one frame's duration.
            auto writeSilence = [&](AVPacket* p) {
                const auto ms = static_cast<int64_t>(std::llround(silenceCursor * 1000.0));
                p->duration = static_cast<int64_t>(std::llround(silence->frameSeconds() * 1000.0));
                out->write(p, outAudio, ms, ms);
                silenceCursor += silence->frameSeconds();
            };
            // Advances the sound by one packet: the next voice-over packet, or, once the
            // voice-over has ended, a silence frame starting where the voice-over's sound stopped.
            auto step = [&]() {
                if (exhausted) {
                    if (!silence) {
                        silence = std::make_unique<SilenceEncoder>(as->codecpar);
                        silenceCursor = audioTime;
                    }
                    silence->encode(false, writeSilence);
                    audioTime += silence->frameSeconds();
                } else if (!copyVoicePacket()) {
                    exhausted = true;
                }
            };

            PacketHolder vpkt;
            bool complete = false;
            int64_t pictures = 0;
            while (!complete && readPacket(vin.ctx, vpkt.p, video)) {
                if (vpkt.p->stream_index != vin.video) {
                    av_packet_unref(vpkt.p);  // the recording's own sound is replaced
                    continue;
                }
                const AVStream* st = vin.ctx->streams[vin.video];
                const int64_t dts = dtsMs(vpkt.p, st);
                if (dts == AV_NOPTS_VALUE) {
                    av_packet_unref(vpkt.p);
                    continue;
                }
                const int64_t pts = vpkt.p->pts != AV_NOPTS_VALUE ? av_rescale_q(vpkt.p->pts, st->time_base, kMs) : dts;
                ++pictures;
                // Example: a 5th picture stamped at 200000 ms exceeds 5 × 10000 + 60000 = 110000,
                // so the file is rejected.
                if (std::max(dts, pts) > pictures * kMaxMsPerPicture + kTimestampSlackMs)
                    throw UException("the picture times of " + video + " leap to " + std::to_string(std::max(dts, pts) / 1000) +
                                     " s after " + std::to_string(pictures - 1) + " pictures; the file is damaged");
                bool written = false;
                // While held, each pass adds one packet of sound and checks the map again, until
                // the picture is written or the merge is complete.
                while (!written && !complete) {
                    // A pause also holds the first picture that belongs at or after it,
                    // though the sound (fed up to the last picture) has not passed it yet:
                    // otherwise the picture the replay stopped on moves on once more.
                    const bool pictureDue = !held && nextHeld &&
                                            static_cast<double>(pts + offsetMs) / 1000.0 >= nextSwitch;
                    if (nextSwitch >= 0 && (audioTime >= nextSwitch || pictureDue)) {
                        // The hold lasts from map time to map time: the sound only tells
                        // when a switch is due (a packet late at most), and its packet
                        // ends would cut the fractions of a second the map keeps.
                        if (nextHeld && !held) {
                            holdStart = nextSwitch;
                        } else if (!nextHeld && held) {
                            // Example: paused at 12.4 s, resumed at 15.0 s, so the offset grows by
                            // 2600 ms. A picture at 13000 ms then goes out at 15600 ms.
                            offsetMs += static_cast<int64_t>(std::llround(std::max(0.0, nextSwitch - holdStart) * 1000.0));
                            logLine(6, "Video offset = " + std::to_string(offsetMs));
                        }
                        held = nextHeld;
                        nextSwitch = -1;
                        // Entries that leave the state unchanged are dropped. The first real
                        // change becomes the next switch.
                        while (!map.empty()) {
                            const auto entry = map.front();
                            map.pop_front();
                            if ((entry.second == 0) != held) {
                                nextSwitch = entry.first;
                                nextHeld = !held;
                                break;
                            }
                        }
                    }
                    if (!held) {
                        vpkt.p->duration = av_rescale_q(vpkt.p->duration, st->time_base, kMs);
                        out->write(vpkt.p, outVideo, dts + offsetMs, pts + offsetMs);
                        written = true;
                        // Sound is fed up to the output time of the last picture written.
                        const double videoTime = static_cast<double>(out->last(outVideo)) / 1000.0;
                        while (audioTime < videoTime) step();
                    } else {
                        step();
                    }
                    // The voice-over has ended on a pause with no resume left, so the remaining
                    // pictures are not copied.
                    if (exhausted && held && nextSwitch < 0) complete = true;
                }
                av_packet_unref(vpkt.p);
            }
            while (!exhausted) exhausted = !copyVoicePacket();
            // Drains the silence encoder's delayed frames into the file.
            if (silence) silence->encode(true, writeSilence);

            logLine(5, "Closing merge target file.");
            // Inputs are closed first; the target is replaced only by the commit.
            vin.close();
            logLine(5, "Closing merge video source file.");
            ain.close();
            logLine(5, "Closing merge audio source file.");
            out->commit();
            logLine(5, "Done closing merge files.");
        } catch (const ErrorOut&) {
            throw;
        } catch (const std::exception& e) {
            err << "FlashVideoEncoder::merge_flv_files_with_map: Error muxing files - " << e.what();
            throw ErrorOut{};
        }
    } catch (const ErrorOut&) {
        // Same clean-up as the trim: discard the output, close both sources, throw the collected
        // text.
        abandonEdit("merge_fl_files_with_map", "merge", err.str(), [&] { out.reset(); },
                    {{&vin, "merge video source"}, {&ain, "merge audio source"}});
    }
}

// ---------------------------------------------------------------------------------------
bool FlashVideoEncoder::getVideoSize(const std::string& path, bool quiet, VideoSizeInfo& info) {
    // Every failure is logged. Unless quiet, it is also posted to the client as a warning.
    auto fail = [&](const std::string& text) {
        if (!quiet) CoutboundQueue::instance().post(codes::chan::Main, codes::msg::Warning, 0, 0, 0, 0, text);
        logLine(2, text);
        return false;
    };
    std::error_code ec;
    // A missing, non-regular or zero-length file is refused before FFmpeg sees it.
    const bool isFile = fs::is_regular_file(path, ec);
    const auto size = isFile ? fs::file_size(path, ec) : 0;
    if (!isFile || ec || size == 0) {
        // The language text 342 is used, or a built-in text when that is blank.
        std::string text = CLanguageRes::instance().textUtf8(342);
        if (text.find_first_not_of(' ') == std::string::npos) text = "The video file is missing or empty: " + path;
        return fail(text);
    }
    InputFile in;
    AVDictionary* opts = fileOnlyOptions();
    int rc = avformat_open_input(&in.ctx, fileUrl(path).c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return fail("Unable to access video file: " + path);
    if (avformat_find_stream_info(in.ctx, nullptr) < 0) return fail("Couldn't find stream information in: " + path);
    int video = -1;
    // The first video stream with a known picture size is taken.
    for (unsigned i = 0; i < in.ctx->nb_streams && video < 0; ++i) {
        const AVCodecParameters* par = in.ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width > 0 && par->height > 0) video = static_cast<int>(i);
    }
    if (video < 0) return fail("Couldn't find video stream information in: " + path);
    PacketHolder pkt;
    // Reading one packet checks that the file holds readable data beyond its header.
    if (av_read_frame(in.ctx, pkt.p) < 0) return fail("Unable to read first video frame packet in: " + path);
    av_packet_unref(pkt.p);
    const AVCodecParameters* par = in.ctx->streams[video]->codecpar;
    info.width = par->width;
    info.height = par->height;
    // The duration is in AV_TIME_BASE units (microseconds), cut to whole seconds. Example:
    // 90,500,000 gives 90; an unknown duration gives 0.
    info.length = in.ctx->duration != AV_NOPTS_VALUE && in.ctx->duration > 0
                      ? static_cast<int>(in.ctx->duration / AV_TIME_BASE)
                      : 0;
    return true;
}
