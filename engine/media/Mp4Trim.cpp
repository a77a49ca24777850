/*
 * Cuts a stretch out of an MP4 by copying packets without decoding them. The source is opened with
 * the mov demuxer, and its best video stream and the audio stream tied to it are copied into a new
 * MP4 output with the same parameters and time bases. Packets are read from a seek to the key
 * frame at or before the start mark. Each kept packet is shifted back by the start mark, so
 * earlier pictures get negative times, and each stream stops at the end mark. The output goes over
 * target only once a shown picture was written and the file finished.
 */
#include "engine/media/Mp4Trim.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include "common/UException.h"
#include "common/log/Log.h"
#include "engine/media/AvHandles.h"
#include "engine/media/TemporaryOutput.h"

namespace {

// Milliseconds as a time base, so av_rescale_q turns a mark into a stream's units: 1500 ms in a
// 1/90000 base is 135000.
constexpr AVRational kMs{1, 1000};

using namespace avhandle;

}  // namespace

void trimMp4File(const std::string& source, const std::string& target, int startMs, int endMs) {
    // An empty or reversed span is refused before any file is opened; endMs is not checked against
    // the source's length.
    if (startMs < 0 || endMs <= startMs)
        throw UException("Trim marks out of order: the start mark (" + std::to_string(startMs) +
                         " ms) must come before the end mark (" + std::to_string(endMs) + " ms)");
    AVFormatContext* raw = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The mov demuxer is named rather than probed, and the whitelist keeps reading to the local
    // file.
    int rc = avformat_open_input(&raw, ("file:" + source).c_str(), av_find_input_format("mov"), &opts);
    av_dict_free(&opts);
    if (rc < 0) throw UException("Couldn't open video file " + source + ": " + avText(rc));
    InputPtr in(raw);
    rc = avformat_find_stream_info(in.get(), nullptr);
    if (rc < 0) throw UException("Couldn't find stream information in " + source + ": " + avText(rc));
    const int video = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) throw UException("Couldn't find video stream information in " + source);
    // The audio stream is looked up as related to the video one; a negative result means a
    // video-only copy, and audioDone then starts true.
    const int audio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);

    TemporaryOutput out(target, "mp4", "out of memory");
    // Index in front, and an edit list for the stretch before the start mark.
    if (av_opt_set(out.ctx()->priv_data, "movflags", "faststart", 0) < 0) throw UException("out of memory");
    // map takes an input stream index to its output index, with -1 for every stream not copied.
    std::vector<int> map(in->nb_streams, -1);
    for (int i : {video, audio}) {
        if (i < 0) continue;
        const AVStream* is = in->streams[i];
        AVStream* os = avformat_new_stream(out.ctx(), nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) throw UException("out of memory");
        // Clearing the tag lets the MP4 muxer choose its own code for the codec.
        os->codecpar->codec_tag = 0;
        os->time_base = is->time_base;
        os->avg_frame_rate = is->avg_frame_rate;
        os->r_frame_rate = is->r_frame_rate;
        map[static_cast<std::size_t>(i)] = os->index;
    }
    if ((rc = out.openFile()) < 0) throw UException("Couldn't write " + out.temp() + ": " + avText(rc));
    // The packets before the start mark keep their negative times: the muxer turns
    // them into the edit list instead of moving everything to 0.
    out.ctx()->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    if ((rc = out.writeHeader()) < 0) throw UException("Couldn't write the header of " + target + ": " + avText(rc));

    // To the key frame at or before the start mark.
    const AVStream* vs = in->streams[video];
    // The seek target is in the video stream's units; if the seek fails, reading goes on from the
    // file's start with the same checks.
    rc = av_seek_frame(in.get(), video, av_rescale_q(startMs, kMs, vs->time_base), AVSEEK_FLAG_BACKWARD);
    if (rc < 0) logLine(4, "trimMp4File - seeking in " + source + " failed, reading from the start: " + avText(rc));

    PacketPtr pkt(av_packet_alloc());
    if (!pkt) throw UException("out of memory");
    // keySeen holds video back until a key frame, so the copy opens with a decodable picture; the
    // loop ends once both streams passed the end mark.
    bool keySeen = false, videoDone = false, audioDone = audio < 0;
    long long pictures = 0;  // shown ones: ending after the start mark
    std::vector<int64_t> lastDts(in->nb_streams, AV_NOPTS_VALUE);
    while (!(videoDone && audioDone)) {
        rc = av_read_frame(in.get(), pkt.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            // A damaged tail ends the source there, as players treat it.
            logLine(2, "trimMp4File - reading " + source + " stopped early: " + avText(rc));
            break;
        }
        const int si = pkt->stream_index;
        // Packets of uncopied streams, or with an index outside map, get -1 and are dropped.
        const int oi = si >= 0 && si < static_cast<int>(map.size()) ? map[static_cast<std::size_t>(si)] : -1;
        if (oi < 0 || pkt->dts == AV_NOPTS_VALUE) {
            av_packet_unref(pkt.get());
            continue;
        }
        const AVStream* is = in->streams[si];
        // A missing pts is taken as the dts so the mark comparisons below have a time to use.
        if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
        const int64_t startTs = av_rescale_q(startMs, kMs, is->time_base);
        const int64_t endTs = av_rescale_q(endMs, kMs, is->time_base);
        bool keep = true;
        if (si == video) {
            if (!keySeen && !(pkt->flags & AV_PKT_FLAG_KEY)) keep = false;  // before the first key frame
            if (pkt->pts >= endTs) {
                keep = false;
                videoDone = true;
            }
            if (keep) keySeen = true;
        } else {
            // The sound from the packet that holds the start mark.
            const int64_t dur = pkt->duration > 0 ? pkt->duration : 1;
            // Audio is kept when it ends after the start mark: with startTs 135000, pts 133000
            // lasting 2000 ends at 135000 and is dropped, pts 134000 is kept.
            if (pkt->pts + dur <= startTs) keep = false;
            if (pkt->pts >= endTs) {
                keep = false;
                audioDone = true;
            }
        }
        // A dts not above the stream's last written one would break the muxer's rising-dts rule,
        // so such packets are skipped.
        if (!keep || pkt->dts <= lastDts[static_cast<std::size_t>(si)]) {
            av_packet_unref(pkt.get());
            continue;
        }
        lastDts[static_cast<std::size_t>(si)] = pkt->dts;
        AVStream* os = out.ctx()->streams[oi];
        // With startTs 135000, a key frame at pts 90000 becomes -45000 and sits before the start
        // mark.
        pkt->pts -= startTs;
        pkt->dts -= startTs;
        av_packet_rescale_ts(pkt.get(), is->time_base, os->time_base);
        pkt->stream_index = oi;
        pkt->pos = -1;
        // Counts video packets that end after 0, the ones shown from the start mark on; a zero
        // duration counts as 1.
        if (si == video && pkt->pts + std::max<int64_t>(pkt->duration, 1) > 0) ++pictures;
        if ((rc = av_interleaved_write_frame(out.ctx(), pkt.get())) < 0)
            throw UException("error writing " + target + ": " + avText(rc));
    }
    // A run that kept only pictures before the start mark would show nothing, so it fails before
    // the output is placed.
    if (pictures == 0) throw UException("the trim marks leave no picture of " + source);
    if ((rc = out.finish()) < 0) throw UException("Couldn't finish " + target + ": " + avText(rc));
    // place(true) moves the finished temporary file over target, replacing an existing one.
    if (const std::error_code ec = out.place(true)) throw UException("Couldn't replace " + target + ": " + ec.message());
}
