/*
 * Exports a video file to an animated GIF by reading the source twice. The first read sends every
 * decoded picture through an fps and scale chain into palettegen and keeps the palette frame that
 * comes out. The second read sends the same chain and that palette into paletteuse, and encodes
 * the PAL8 pictures with the GIF encoder into a TemporaryOutput. That output is put in place only
 * after the source is found unchanged. Pass holds one read's demuxer, decoder and filter graph,
 * and the graph is built from the first picture kept. Progress runs 0..49 in the first read,
 * 50..99 in the second, then 100.
 */
#include "engine/media/GifExporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "common/log/Log.h"
#include "engine/media/AvHandles.h"
#include "engine/media/Mp4Exporter.h"
#include "engine/media/TemporaryOutput.h"

namespace fs = std::filesystem;

namespace {

using namespace avhandle;

// Every error leaves run by this exception, which destroys the Pass, encoder and output objects
// run holds.
[[noreturn]] void fail(const std::string& text) { throw UException("GifExporter: " + text); }

// Only negative codes are failures; FFmpeg's text for the code is added after what.
void check(int rc, const std::string& what) {
    if (rc < 0) fail(what + " (" + avText(rc) + ")");
}

// avfilter_graph_free and avfilter_inout_free take the pointer's address, so each deleter passes
// the address of its own copy.
struct GraphCloser {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct InOutCloser {
    void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};

using GraphPtr = std::unique_ptr<AVFilterGraph, GraphCloser>;

FramePtr newFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) fail("out of memory");
    return f;
}

// Floyd-Steinberg-like error diffusion makes every picture differ from the last all
// over and defeats the GIF's "only what changed" frames; an ordered (Bayer) dither
// keeps still areas still, which is most of a screen recording.
constexpr const char* kPaletteUse = "paletteuse=dither=bayer:bayer_scale=4:diff_mode=rectangle";
// "full": every picture counts whole, so the still text and controls that make up
// most of a screen recording get their colours, not only what moves.
constexpr const char* kPaletteGen = "palettegen=stats_mode=full";

}  // namespace

// Compares the last four characters without regard to case, so "clip.GIF" is a target. A name
// shorter than four characters never is.
bool GifExporter::IsGifTarget(const std::string& target) {
    if (target.size() < 4) return false;
    std::string ext = target.substr(target.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".gif";
}

// No picture is made wider than it was. For example, 1920 x 1080 with maxWidth 640 gives outWidth
// 640 and outHeight (1080 * 640 + 960) / 1920 = 360. A width of 0 keeps the height and gives width
// 1.
void GifExporter::OutputSize(int width, int height, int maxWidth, int& outWidth, int& outHeight) {
    if (maxWidth <= 0) maxWidth = kDefaultWidth;
    maxWidth = std::min(maxWidth, kMaxWidth);
    outWidth = std::max(1, std::min(width, maxWidth));
    // The product is taken in long long so that it cannot overflow int, and adding width / 2
    // rounds to the nearest row.
    outHeight = width > 0 ? static_cast<int>((static_cast<long long>(height) * outWidth + width / 2) / width) : height;
    outHeight = std::max(outHeight, 1);
}

// One read of the source: its decoder and a filter graph that the decoded pictures
// go through.
struct GifExporter::Pass {
    // A reference, so the Options must outlive the Pass.
    const Options& opt;
    std::unique_ptr<AVFormatContext, InputCloser> in;
    std::unique_ptr<AVCodecContext, CodecCloser> dec;
    int vIndex = -1;
    int64_t durationUs = 0;
    // The last picture time sent to the filters, used to drop pictures whose time does not rise.
    int64_t lastPts = AV_NOPTS_VALUE;
    GraphPtr graph;
    AVFilterContext* src = nullptr;
    AVFilterContext* palette = nullptr;  // the second pass's palette input
    AVFilterContext* sink = nullptr;
    FramePtr decoded = newFrame();
    std::unique_ptr<AVPacket, PacketCloser> packet{av_packet_alloc()};

    explicit Pass(const Options& o) : opt(o) {
        if (!packet) fail("out of memory");
        AVDictionary* opts = nullptr;
        // Only the file protocol may be opened. The "file:" prefix below keeps a source name
        // containing a colon from being read as another protocol.
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        AVFormatContext* raw = nullptr;
        const int rc = avformat_open_input(&raw, ("file:" + opt.source).c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (rc < 0) fail("Couldn't open video file " + opt.source + " (" + avText(rc) + ")");
        in.reset(raw);
        check(avformat_find_stream_info(in.get(), nullptr), "Couldn't find stream information in " + opt.source);
        vIndex = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vIndex < 0) fail("Couldn't find video stream information in " + opt.source);
        AVStream* st = in->streams[vIndex];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) fail("no decoder for the video of " + opt.source);
        dec.reset(avcodec_alloc_context3(codec));
        if (!dec) fail("out of memory");
        check(avcodec_parameters_to_context(dec.get(), st->codecpar), "unreadable stream parameters in " + opt.source);
        // With the stream's time base, the decoder's timestamps come out in that base, which the
        // buffer source is also told to use.
        dec->pkt_timebase = st->time_base;
        dec->thread_count = 1;
        check(avcodec_open2(dec.get(), codec, nullptr), "cannot open the decoder for " + opt.source);
        // The container's duration comes first, then the stream's rescaled to microseconds. 0
        // means unknown, and then percentAt reports nothing.
        durationUs = in->duration > 0 ? in->duration : 0;
        if (durationUs <= 0 && st->duration > 0) durationUs = av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
        // The demuxer drops the packets of every other stream.
        for (unsigned i = 0; i < in->nb_streams; ++i)
            if (static_cast<int>(i) != vIndex) in->streams[i]->discard = AVDISCARD_ALL;
    }

    // The graph for pictures like f: "[in]<chain>[out]", with "[pal]" as a second
    // input when paletteFrame is given.
    void buildGraph(const AVFrame& f, const std::string& chain, const AVFrame* paletteFrame, AVRational paletteBase) {
        // Replacing the pointer frees any graph built before.
        graph.reset(avfilter_graph_alloc());
        if (!graph) fail("out of memory");
        graph->nb_threads = 1;
        const AVStream* st = in->streams[vIndex];
        char args[256];
        // The buffer source is told the decoded picture's size, its pixel format as a number and
        // the stream's time base, with square pixels.
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1", f.width,
                      f.height, f.format, st->time_base.num, st->time_base.den);
        check(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph.get()),
              "cannot set up the picture filters");
        check(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                           graph.get()),
              "cannot set up the picture filters");
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        // The guards free both lists if a fail throws before they are handed to the parser.
        std::unique_ptr<AVFilterInOut, InOutCloser> outGuard(outputs), inGuard(inputs);
        if (!outputs || !inputs) fail("out of memory");
        outputs->name = av_strdup("in");
        outputs->filter_ctx = src;
        // The palette frame enters as a second buffer source labelled "pal", which the chain names
        // as paletteuse's second input.
        if (paletteFrame) {
            std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1",
                          paletteFrame->width, paletteFrame->height, paletteFrame->format, paletteBase.num,
                          paletteBase.den);
            check(avfilter_graph_create_filter(&palette, avfilter_get_by_name("buffer"), "pal", args, nullptr,
                                               graph.get()),
                  "cannot set up the palette filter");
            AVFilterInOut* pal = avfilter_inout_alloc();
            if (!pal) fail("out of memory");
            pal->name = av_strdup("pal");
            pal->filter_ctx = palette;
            // Chained after "in" so that the parser finds both labelled outputs in one list.
            outputs->next = pal;
        }
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        // The parser rewrites ins and outs to the entries it left unlinked, so it must own them
        // now; they are freed after it returns.
        AVFilterInOut* ins = inGuard.release();
        AVFilterInOut* outs = outGuard.release();
        const int rc = avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &ins, &outs, nullptr);
        avfilter_inout_free(&ins);
        avfilter_inout_free(&outs);
        check(rc, "cannot set up the filters \"" + chain + "\"");
        check(avfilter_graph_config(graph.get(), nullptr), "cannot set up the filters \"" + chain + "\"");
        if (paletteFrame) {
            // KEEP_REF makes the buffer source take its own reference, so paletteFrame stays valid
            // in run. The null frame that follows ends that input.
            check(av_buffersrc_add_frame_flags(palette, const_cast<AVFrame*>(paletteFrame), AV_BUFFERSRC_FLAG_KEEP_REF),
                  "cannot use the palette");
            // One palette serves the whole clip (paletteuse keeps the last one).
            check(av_buffersrc_add_frame(palette, nullptr), "cannot use the palette");
        }
    }

    // Converts the packet's dts to microseconds and compares it with the duration. For example, 3
    // s of a 12 s clip gives 25. The result is capped at 99 so that only run reports the end, and
    // it is -1 when either time is unknown.
    int percentAt(const AVPacket& p) const {
        if (durationUs <= 0 || p.dts == AV_NOPTS_VALUE) return -1;
        const int64_t us = av_rescale_q(p.dts, in->streams[vIndex]->time_base, AV_TIME_BASE_Q);
        return static_cast<int>(std::clamp<int64_t>(us * 100 / durationUs, 0, 99));
    }

    // Reads the whole source: every picture into the graph (made by makeGraph on the
    // first), what comes out to take; percent 0..99 to progress.
    void run(const std::atomic<bool>& cancel, const std::function<void(const AVFrame&)>& makeGraph,
             const std::function<void(AVFrame&)>& take, const std::function<void(int)>& progress) {
        FramePtr filtered = newFrame();
        // Empties the sink until it needs more input (EAGAIN) or has ended (EOF), handing each
        // picture to take and then releasing it.
        auto pull = [&] {
            for (;;) {
                const int rc = av_buffersink_get_frame(sink, filtered.get());
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
                check(rc, "cannot filter the pictures");
                take(*filtered);
                av_frame_unref(filtered.get());
            }
        };
        // Takes every picture the decoder has ready. Each one with a rising time goes into the
        // graph, and the graph's output is pulled at once so that it does not pile up.
        auto drain = [&] {
            for (;;) {
                const int rc = avcodec_receive_frame(dec.get(), decoded.get());
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
                check(rc, "cannot decode the video of " + opt.source);
                int64_t pts = decoded->best_effort_timestamp;
                // Filters need rising times; a repeated time carries nothing new.
                if (pts == AV_NOPTS_VALUE || (lastPts != AV_NOPTS_VALUE && pts <= lastPts)) {
                    av_frame_unref(decoded.get());
                    continue;
                }
                lastPts = pts;
                decoded->pts = pts;
                // The graph is built from the first kept picture, because only then are its size
                // and pixel format known.
                if (!graph) makeGraph(*decoded);
                // With no flags, the buffer source takes over the frame's reference. The unref
                // that follows only resets decoded for the next receive.
                check(av_buffersrc_add_frame_flags(src, decoded.get(), 0), "cannot filter the pictures");
                av_frame_unref(decoded.get());
                pull();
            }
        };
        for (;;) {
            // Cancellation is checked before each packet read and ends the export by exception.
            if (cancel) throw ExportCancelled();
            const int rc = av_read_frame(in.get(), packet.get());
            if (rc == AVERROR_EOF) break;
            // A read error other than end of file ends the read early; the pictures already
            // decoded are still used.
            if (rc < 0) {
                logLine(2, "GifExporter - reading " + opt.source + " stopped early: " + avText(rc));
                break;
            }
            if (packet->stream_index == vIndex) {
                const int sent = avcodec_send_packet(dec.get(), packet.get());
                // Packets with invalid data are skipped and decoding goes on; any other send error
                // fails.
                if (sent < 0 && sent != AVERROR_INVALIDDATA) check(sent, "cannot decode the video of " + opt.source);
                drain();
                if (progress) {
                    const int p = percentAt(*packet);
                    if (p >= 0) progress(p);
                }
            }
            av_packet_unref(packet.get());
        }
        // A null packet flushes the decoder, and drain takes the pictures it still held.
        avcodec_send_packet(dec.get(), nullptr);
        drain();
        // No graph means that no picture with a usable time was decoded.
        if (!graph) fail(opt.source + " holds no pictures");
        // A null frame ends the input, so that palettegen puts out its palette and the fps filter
        // gives up its last pictures.
        check(av_buffersrc_add_frame(src, nullptr), "cannot filter the pictures");
        pull();
    }
};

void GifExporter::run(const std::atomic<bool>& cancel, const std::function<void(int)>& progress) {
    const Options& o = options_;
    if (o.source.empty() || o.target.empty()) fail("the export needs a source and a target file");
    std::error_code ec;
    // The source must be a regular file; a missing one or a folder fails here.
    if (!fs::is_regular_file(o.source, ec)) fail("Video file not found: " + o.source);
    // symlink_status counts a target that is a dangling symbolic link as existing too.
    if (fs::exists(fs::symlink_status(o.target, ec))) {
        // equivalent also catches the same file reached by another path or link.
        if (fs::equivalent(o.source, o.target, ec)) fail("the GIF file would replace its own source " + o.source);
        if (!o.replace) fail(o.target + " already exists");
        if (fs::is_directory(o.target, ec)) fail(o.target + " is a folder");
    }
    // A rate of 0 or below takes kDefaultRate, and the result is kept within 1..kMaxRate.
    const int rate = std::clamp(o.frameRate > 0 ? o.frameRate : kDefaultRate, 1, kMaxRate);
    logLine(5, "GifExporter::run - " + o.source + " -> " + o.target + " at " + std::to_string(rate) + " fps");
    struct stat before {};
    // The source's state before the export, to be compared once the GIF is written.
    const bool known = ::stat(o.source.c_str(), &before) == 0;

    int shown = -1;
    // Passes on only rising percentages. For example, 49 then 49 again then 50 reports 49 and 50.
    auto report = [&](int percent) {
        if (percent > shown) {
            shown = percent;
            if (progress) progress(percent);
        }
    };
    report(0);
    std::string scaleChain;
    // Builds the same chain for both reads, for example "fps=10,scale=640:360:flags=lanczos", so
    // that the palette comes from the very pictures the second read maps onto it.
    auto chainFor = [&](const AVFrame& f) {
        int w = 0, h = 0;
        OutputSize(f.width, f.height, o.maxWidth, w, h);
        return "fps=" + std::to_string(rate) + ",scale=" + std::to_string(w) + ":" + std::to_string(h) +
               ":flags=lanczos";
    };

    // Pass 1: one palette for the clip.
    FramePtr paletteFrame = newFrame();
    AVRational paletteBase{1, rate};
    {
        Pass pass(o);
        bool got = false;
        pass.run(
            cancel, [&](const AVFrame& f) { pass.buildGraph(f, "[in]" + chainFor(f) + "," + kPaletteGen + "[out]", nullptr, {}); },
            [&](AVFrame& f) {
                av_frame_unref(paletteFrame.get());
                check(av_frame_ref(paletteFrame.get(), &f), "out of memory");
                paletteBase = av_buffersink_get_time_base(pass.sink);
                got = true;
            },
            [&](int p) { report(p / 2); });
        if (!got) fail("no palette could be made from " + o.source);
    }
    // The palette frame is stamped at time 0, where the second read's pictures begin.
    paletteFrame->pts = 0;

    // Pass 2: the pictures on that palette, into the GIF.
    TemporaryOutput out(o.target, "gif", "GifExporter: cannot set up the GIF writer");
    std::unique_ptr<AVCodecContext, CodecCloser> enc;
    AVStream* stream = nullptr;
    std::unique_ptr<AVPacket, PacketCloser> encoded{av_packet_alloc()};
    if (!encoded) fail("out of memory");
    int64_t written = 0;
    // Takes every packet the encoder has ready. A missing duration becomes 1 so that each picture
    // keeps a length, and times are moved from the encoder's base to the stream's before writing.
    auto drainEncoder = [&] {
        for (;;) {
            const int rc = avcodec_receive_packet(enc.get(), encoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "cannot encode the GIF");
            if (encoded->duration <= 0) encoded->duration = 1;
            av_packet_rescale_ts(encoded.get(), enc->time_base, stream->time_base);
            encoded->stream_index = stream->index;
            const int w = av_interleaved_write_frame(out.ctx(), encoded.get());
            if (w < 0) fail("cannot write " + o.target + " (" + avText(w) + ")");
            ++written;
        }
    };
    {
        // The source is opened and read again from its start.
        Pass pass(o);
        pass.run(
            cancel,
            [&](const AVFrame& f) {
                // The scaled pictures, labelled x, and the palette go together into paletteuse.
                pass.buildGraph(f, "[in]" + chainFor(f) + "[x];[x][pal]" + kPaletteUse + "[out]", paletteFrame.get(),
                                paletteBase);
            },
            [&](AVFrame& f) {
                // The encoder, the stream, the file and its header are set up from the first
                // filtered picture, whose size and time base are known only then.
                if (!enc) {
                    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
                    if (!codec) fail("this FFmpeg has no GIF encoder");
                    enc.reset(avcodec_alloc_context3(codec));
                    if (!enc) fail("out of memory");
                    enc->width = f.width;
                    enc->height = f.height;
                    enc->pix_fmt = AV_PIX_FMT_PAL8;
                    enc->time_base = av_buffersink_get_time_base(pass.sink);
                    enc->framerate = AVRational{rate, 1};
                    check(avcodec_open2(enc.get(), codec, nullptr), "cannot open the GIF encoder");
                    stream = avformat_new_stream(out.ctx(), nullptr);
                    if (!stream) fail("out of memory");
                    check(avcodec_parameters_from_context(stream->codecpar, enc.get()), "cannot describe the GIF");
                    stream->time_base = enc->time_base;
                    stream->avg_frame_rate = AVRational{rate, 1};
                    const int rc = out.openFile();
                    if (rc < 0) fail("Couldn't create " + o.target + " (" + avText(rc) + ")");
                    check(out.writeHeader(), "cannot write the GIF header of " + o.target);
                }
                // Resetting the picture type lets the encoder decide it instead of taking one
                // carried over from the filters.
                f.pict_type = AV_PICTURE_TYPE_NONE;
                check(avcodec_send_frame(enc.get(), &f), "cannot encode the GIF");
                drainEncoder();
            },
            [&](int p) { report(50 + p / 2); });
    }
    // No encoder means that the second read gave no pictures.
    if (!enc) fail(o.source + " holds no pictures");
    // A null frame flushes the encoder, and drainEncoder writes what it still held.
    check(avcodec_send_frame(enc.get(), nullptr), "cannot finish the GIF");
    drainEncoder();
    // A cancel after the last read stops the export before the file is finished or placed.
    if (cancel) throw ExportCancelled();
    const int rc = out.finish();
    if (rc < 0) fail("cannot finish " + o.target + " (" + avText(rc) + ")");
    struct stat now {};
    // A different inode, size or modification time means that the source was replaced or rewritten
    // while it was read, so the GIF is not placed.
    if (known && (::stat(o.source.c_str(), &now) != 0 || now.st_ino != before.st_ino || now.st_size != before.st_size ||
                  now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
        fail(o.source + " changed while it was exported; export it again");
    // place overwrites only when replace is set; otherwise an existing target comes back as
    // file_exists.
    ec = out.place(o.replace);
    if (ec) {
        if (ec == std::errc::file_exists) fail(o.target + " already exists");
        fail("cannot put the GIF file in place at " + o.target + " (" + ec.message() + ")");
    }
    report(100);
    logLine(4, "GifExporter::run - exported " + o.source + " to " + o.target + " (" + std::to_string(written) +
                   " pictures)");
}
