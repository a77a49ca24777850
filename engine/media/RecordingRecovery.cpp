// Recovery of a cut-off recording: demux what the file holds, keep every packet that
// reached the disk whole, and mux it again so the new file gets its closing parts.
#include "engine/media/RecordingRecovery.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "common/UException.h"
#include "engine/media/TemporaryOutput.h"
#include "common/log/Log.h"

namespace fs = std::filesystem;

namespace {

// An FLV tag header: type, 24-bit data size, 24+8-bit time, 24-bit stream id.
constexpr std::int64_t kFlvTagHeader = 11;
// An AVI chunk header: four-character code and 32-bit size.
constexpr std::int64_t kAviChunkHeader = 8;

constexpr const char* kNoPictures = "it holds no pictures (it was cut off before the first one)";

std::string avError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

struct InputFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Reads the media file's own framing to tell whether a packet reached the disk
// whole: demuxers hand out a packet cut off by the end of the file as if it were
// complete, only shorter.
class Framing {
public:
    Framing(const std::string& path, bool flv, bool mp4)
        : in_(path, std::ios::binary), flv_(flv), mp4_(mp4) {
        std::error_code ec;
        size_ = static_cast<std::int64_t>(fs::file_size(path, ec));
        if (ec) size_ = 0;
    }

    bool whole(const AVPacket& pkt) {
        if (pkt.pos < 0) return true;  // no position: nothing to check against
        // MP4 samples sit where their index says, with no framing of their own.
        if (mp4_) return pkt.pos + pkt.size <= size_;
        if (flv_) {
            std::uint8_t h[4];
            if (!read(pkt.pos, h, sizeof h)) return false;
            const std::int64_t dataSize = (h[1] << 16) | (h[2] << 8) | h[3];
            return pkt.pos + kFlvTagHeader + dataSize <= size_;
        }
        // The demuxer places a packet at its data or at its chunk header.
        std::uint8_t h[kAviChunkHeader];
        if (pkt.pos >= kAviChunkHeader && read(pkt.pos - kAviChunkHeader, h, sizeof h) && isChunkId(h))
            return pkt.pos + le32(h + 4) <= size_;
        if (read(pkt.pos, h, sizeof h) && isChunkId(h)) return pkt.pos + kAviChunkHeader + le32(h + 4) <= size_;
        return pkt.pos + pkt.size <= size_;
    }

private:
    // "00dc", "01wb", "ix00" ...: two stream digits and two letters, or an index.
    static bool isChunkId(const std::uint8_t* h) {
        auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
        auto letter = [](std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        return digit(h[0]) && digit(h[1]) && letter(h[2]) && letter(h[3]);
    }
    static std::int64_t le32(const std::uint8_t* p) {
        return static_cast<std::int64_t>(p[0]) | static_cast<std::int64_t>(p[1]) << 8 |
               static_cast<std::int64_t>(p[2]) << 16 | static_cast<std::int64_t>(p[3]) << 24;
    }
    bool read(std::int64_t pos, std::uint8_t* out, std::size_t n) {
        in_.clear();
        in_.seekg(pos);
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
        return in_.gcount() == static_cast<std::streamsize>(n);
    }

    std::ifstream in_;
    bool flv_;
    bool mp4_;
    std::int64_t size_ = 0;
};

// The result, written under a temporary name beside the target and moved into
// place only when complete, never over an existing file.
class Output {
public:
    Output(const std::string& target, const std::string& container)
        : file_(target, container.c_str(), "out of memory"), target_(target) {
        // Players and sites start an MP4 before it is all there: the index goes first.
        if (container == "mp4" && av_opt_set(file_.ctx()->priv_data, "movflags", "faststart", 0) < 0)
            throw UException("out of memory");
    }

    AVFormatContext* ctx() { return file_.ctx(); }

    void open() {
        int rc = file_.openFile();
        if (rc < 0) throw UException("cannot write " + file_.temp() + ": " + avError(rc));
        rc = file_.writeHeader();
        if (rc < 0) throw UException("cannot write the header of " + target_ + ": " + avError(rc));
    }

    void write(AVPacket* pkt) {
        const int rc = av_interleaved_write_frame(file_.ctx(), pkt);
        if (rc < 0) throw UException("cannot write " + target_ + ": " + avError(rc));
    }

    void commit(bool replace) {
        if (const int rc = file_.finish(); rc < 0)
            throw UException("cannot finish " + target_ + ": " + avError(rc));
        if (const std::error_code ec = file_.place(replace)) {
            if (ec == std::errc::file_exists) throw UException(target_ + " already exists");
            throw UException("cannot create " + target_ + ": " + ec.message());
        }
    }

private:
    TemporaryOutput file_;
    std::string target_;
};

// An MP4 sample cut off by the end of the file reads as a shorter packet; its index
// entry (from the moov or the fragment's run) still has the whole size.
bool shortOfItsIndex(const AVStream* st, const AVPacket& pkt) {
    if (pkt.pos < 0 || pkt.dts == AV_NOPTS_VALUE) return false;
    const int i = av_index_search_timestamp(const_cast<AVStream*>(st), pkt.dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* e = i >= 0 ? avformat_index_get_entry(const_cast<AVStream*>(st), i) : nullptr;
    return e && e->pos == pkt.pos && pkt.size < e->size;
}

}  // namespace

void quietMediaLibraries() { av_log_set_level(AV_LOG_QUIET); }

std::string recordingContainer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char h[12] = {};
    in.read(h, sizeof h);
    const auto n = in.gcount();
    if (n >= 4 && std::memcmp(h, "FLV\x01", 4) == 0) return "flv";
    if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0) return "avi";
    if (n >= 8 && std::memcmp(h + 4, "ftyp", 4) == 0) return "mp4";
    return {};
}

namespace {

RecoveryReport copyRecording(const std::string& source, const std::string& target, bool replace) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) throw UException(source + " is not a file");
    if (fs::file_size(source, ec) == 0) throw UException(source + " is empty: the recording was cut off before it wrote anything");
    const std::string container = recordingContainer(source);
    if (container.empty()) throw UException(source + " is not an FLV, AVI or MP4 recording");
    const bool flv = container == "flv";
    const bool mp4 = container == "mp4";

    // The demuxer is named, never guessed, and reads nothing but this one file.
    AVFormatContext* raw = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const char* demuxer = mp4 ? "mov" : container.c_str();
    int rc = avformat_open_input(&raw, ("file:" + source).c_str(), av_find_input_format(demuxer), &opts);
    av_dict_free(&opts);
    if (rc < 0) throw UException(source + " cannot be read as " + container + ": " + avError(rc));
    std::unique_ptr<AVFormatContext, InputFree> in(raw);
    rc = avformat_find_stream_info(in.get(), nullptr);
    if (rc == AVERROR_EOF) throw NothingToRecover(kNoPictures);
    if (rc < 0) throw UException(source + " holds no readable streams: " + avError(rc));

    RecoveryReport report;
    report.container = container;
    Output out(target, container);
    std::vector<int> map(in->nb_streams, -1);
    std::vector<int64_t> lastDts;
    std::vector<int64_t> endTime;  // in the output stream's time base
    std::vector<int64_t> frameDuration;  // in the input stream's time base; 0 when unknown
    bool video = false, audio = false;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* is = in->streams[i];
        const AVMediaType type = is->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        if (type == AVMEDIA_TYPE_VIDEO && video) continue;  // ours have one picture stream
        // ... and at most one sound stream. A torn tail can read as a stream of its
        // own with no channels or size, which no muxer takes: only whole ones go on.
        if (type == AVMEDIA_TYPE_AUDIO && (audio || is->codecpar->ch_layout.nb_channels <= 0 ||
                                           is->codecpar->sample_rate <= 0))
            continue;
        if (type == AVMEDIA_TYPE_VIDEO && (is->codecpar->width <= 0 || is->codecpar->height <= 0)) continue;
        AVStream* os = avformat_new_stream(out.ctx(), nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) throw UException("out of memory");
        // The muxer picks the container's own code for the codec.
        os->codecpar->codec_tag = 0;
        os->time_base = is->time_base;
        os->avg_frame_rate = is->avg_frame_rate;
        os->r_frame_rate = is->r_frame_rate;
        map[i] = os->index;
        lastDts.push_back(AV_NOPTS_VALUE);
        endTime.push_back(0);
        int64_t d = 0;
        if (type == AVMEDIA_TYPE_AUDIO) audio = true;
        if (type == AVMEDIA_TYPE_VIDEO) {
            video = true;
            const AVRational rate = is->avg_frame_rate.num > 0 ? is->avg_frame_rate : is->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) d = av_rescale_q(1, av_inv_q(rate), is->time_base);
        }
        frameDuration.push_back(d);
    }
    if (!video) throw NothingToRecover(kNoPictures);
    out.open();

    Framing framing(source, flv, mp4);
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!pkt) throw UException("out of memory");
    for (;;) {
        rc = av_read_frame(in.get(), pkt.get());
        if (rc < 0) {
            if (rc != AVERROR_EOF)
                logLine(4, "recoverRecording - " + source + " ends in a part that cannot be read (" + avError(rc) + ")");
            break;
        }
        const int si = pkt->stream_index;
        const int oi = si >= 0 && si < static_cast<int>(map.size()) ? map[static_cast<std::size_t>(si)] : -1;
        if (oi < 0) {
            av_packet_unref(pkt.get());
            continue;
        }
        const auto o = static_cast<std::size_t>(oi);
        // A packet cut off mid-write, one without a time, or one going back in time
        // (a damaged stretch) cannot be played in place: it is left out.
        if (pkt->size <= 0 || !framing.whole(*pkt) || (mp4 && shortOfItsIndex(in->streams[si], *pkt)) ||
            pkt->dts == AV_NOPTS_VALUE ||
            (lastDts[o] != AV_NOPTS_VALUE && pkt->dts <= lastDts[o])) {
            ++report.dropped;
            av_packet_unref(pkt.get());
            continue;
        }
        lastDts[o] = pkt->dts;
        if (pkt->pts == AV_NOPTS_VALUE || pkt->pts < pkt->dts) pkt->pts = pkt->dts;
        if (pkt->duration <= 0) pkt->duration = frameDuration[o];
        const AVStream* is = in->streams[si];
        AVStream* os = out.ctx()->streams[oi];
        const bool isVideo = is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        av_packet_rescale_ts(pkt.get(), is->time_base, os->time_base);
        pkt->stream_index = oi;
        pkt->pos = -1;
        endTime[o] = std::max(endTime[o], pkt->pts + std::max<int64_t>(pkt->duration, 0));
        const double end = static_cast<double>(endTime[o]) * av_q2d(os->time_base);
        out.write(pkt.get());
        (isVideo ? report.videoPackets : report.audioPackets)++;
        report.seconds = std::max(report.seconds, end);
    }
    if (report.videoPackets == 0) throw NothingToRecover(kNoPictures);
    out.commit(replace);
    return report;
}

}  // namespace

RecoveryReport recoverRecording(const std::string& source, const std::string& target) {
    return copyRecording(source, target, false);
}

RecoveryReport finishMp4InPlace(const std::string& path) {
    if (recordingContainer(path) != "mp4") throw UException(path + " is not an MP4 recording");
    return copyRecording(path, path, true);
}
