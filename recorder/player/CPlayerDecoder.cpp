#include "recorder/player/CPlayerDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "common/log/Log.h"

namespace player {
namespace {

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

std::string avError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// Compressed packets read ahead of what the queues take, for files whose streams lie
// far apart in file order. A screen recording's second of pictures is well under a
// megabyte: this is many seconds of lag, and bounded.
constexpr std::size_t kMaxBacklogBytes = 32u << 20;

CodecPtr openDecoder(AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    CodecPtr c(avcodec_alloc_context3(codec));
    if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return nullptr;
    c->pkt_timebase = st->time_base;
    // One decoding thread per picture is enough at the recorder's frame rates and
    // leaves the second core to the display and the sound.
    c->thread_count = 1;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return nullptr;
    return c;
}

}  // namespace

struct CPlayerDecoder::Media {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    CodecPtr video, audio;
    int videoIndex = -1, audioIndex = -1;
    AVRational videoBase{1, 1000}, audioBase{1, 1000};
    std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
    std::unique_ptr<SwsContext, SwsFreer> sws;
    std::unique_ptr<SwrContext, SwrFreer> swr;
    int swsWidth = 0, swsHeight = 0, swsSrcW = 0, swsSrcH = 0, swsSrcFormat = -1;
    double startTime = 0;  // the container's first time, so that files start at 0
    // Packets read but not yet decoded, per stream, and their size in all.
    std::deque<PacketPtr> videoBacklog, soundBacklog;
    std::size_t backlogBytes = 0;

    void clearBacklog() {
        videoBacklog.clear();
        soundBacklog.clear();
        backlogBytes = 0;
    }
    PacketPtr takeFront(std::deque<PacketPtr>& backlog) {
        PacketPtr p = std::move(backlog.front());
        backlog.pop_front();
        backlogBytes -= std::min(backlogBytes, static_cast<std::size_t>(std::max(p->size, 0)));
        return p;
    }
};

CPlayerDecoder::CPlayerDecoder(const std::string& path) : media_(std::make_unique<Media>()) {
    Media& m = *media_;
    if (!m.frame || !m.packet) throw MediaOpenError("out of memory");
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) throw MediaOpenError("cannot open " + path + ": " + avError(err));
    m.format.reset(raw);
    err = avformat_find_stream_info(raw, nullptr);
    if (err < 0) throw MediaOpenError("no stream information in " + path + ": " + avError(err));
    m.videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m.videoIndex < 0) throw MediaOpenError("no video stream in " + path);
    AVStream* vs = raw->streams[m.videoIndex];
    m.video = openDecoder(vs);
    if (!m.video) throw MediaOpenError("no decoder for the video of " + path);
    if (m.video->width <= 0 || m.video->height <= 0) throw MediaOpenError("no picture size in " + path);
    m.videoBase = vs->time_base;
    info_.width = m.video->width;
    info_.height = m.video->height;
    const AVRational fr = av_guess_frame_rate(raw, vs, nullptr);
    info_.frameRate = fr.num > 0 && fr.den > 0 ? av_q2d(fr) : 0;
    if (raw->duration > 0) info_.duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
    if (raw->start_time != AV_NOPTS_VALUE) m.startTime = static_cast<double>(raw->start_time) / AV_TIME_BASE;

    m.audioIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m.audioIndex >= 0) {
        AVStream* as = raw->streams[m.audioIndex];
        m.audio = openDecoder(as);
        if (m.audio && m.audio->sample_rate > 0 && m.audio->ch_layout.nb_channels > 0) {
            m.audioBase = as->time_base;
            info_.sampleRate = m.audio->sample_rate;
            info_.channels = std::min(m.audio->ch_layout.nb_channels, 2);
            AVChannelLayout out{};
            av_channel_layout_default(&out, info_.channels);
            SwrContext* swr = nullptr;
            if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, info_.sampleRate, &m.audio->ch_layout,
                                    m.audio->sample_fmt, m.audio->sample_rate, 0, nullptr) >= 0 &&
                swr && swr_init(swr) >= 0) {
                m.swr.reset(swr);
                info_.hasSound = true;
            } else {
                swr_free(&swr);
            }
            av_channel_layout_uninit(&out);
        }
        if (!info_.hasSound) {
            // A picture without its sound is still worth showing.
            logLine(2, "CPlayerDecoder - the sound of " + path + " cannot be decoded; playing the picture alone");
            m.audio.reset();
            m.audioIndex = -1;
        }
    }
    outWidth_ = info_.width;
    outHeight_ = info_.height;
}

CPlayerDecoder::~CPlayerDecoder() { stop(); }

void CPlayerDecoder::start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void CPlayerDecoder::stop() {
    stop_ = true;
    pictures_.close();
    sound_.close();
    if (thread_.joinable()) thread_.join();
}

void CPlayerDecoder::seek(double seconds) {
    {
        std::lock_guard lk(seekMutex_);
        seekTarget_ = std::max(0.0, seconds);
        ++serial_;
    }
    // A producer waiting for room gets it; what it then hands over is stale.
    pictures_.clear();
    sound_.clear();
}

void CPlayerDecoder::setOutputSize(int width, int height) {
    outWidth_ = std::max(width, 2);
    outHeight_ = std::max(height, 2);
}

void CPlayerDecoder::run() {
    try {
        Media& m = *media_;
        int serial = serial_.load();
        double dropBefore = 0;
        bool readToEnd = false;  // every packet is read
        bool ended = false;      // and everything is handed over
        while (!stop_) {
            const int wanted = serial_.load();
            if (wanted != serial) {
                double target;
                {
                    std::lock_guard lk(seekMutex_);
                    target = seekTarget_;
                    serial = serial_.load();
                }
                doSeek(target);
                dropBefore = target;
                readToEnd = ended = false;
            }
            if (ended) {
                // Everything is handed over; wait for a seek or the stop.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a seek is noticed within a frame
                continue;
            }
            // Decode what was read, as far as each queue has room: a full picture queue
            // never keeps the sound waiting, nor the other way round.
            bool decoded = false;
            if (!m.videoBacklog.empty() && !pictures_.full()) {
                PacketPtr p = m.takeFront(m.videoBacklog);
                if (avcodec_send_packet(m.video.get(), p.get()) < 0)
                    logLine(6, "CPlayerDecoder - a damaged picture packet was skipped");
                p.reset();
                decodeVideo(dropBefore, serial);
                decoded = true;
            }
            if (!m.soundBacklog.empty() && !sound_.full()) {
                PacketPtr p = m.takeFront(m.soundBacklog);
                if (avcodec_send_packet(m.audio.get(), p.get()) < 0)
                    logLine(6, "CPlayerDecoder - a damaged sound packet was skipped");
                p.reset();
                decodeSound(dropBefore, serial);
                decoded = true;
            }
            if (decoded) continue;
            // Read on while a stream has nothing waiting. In a file whose sound lies
            // seconds after its pictures, the player waits for that sound with a full
            // picture queue: the pictures' packets wait here, compressed, meanwhile.
            const bool starving = m.videoBacklog.empty() || (m.audio && m.soundBacklog.empty());
            if (!readToEnd && starving) {
                if (m.backlogBytes >= kMaxBacklogBytes) {
                    // Streams further apart than that: decode the oldest packet waiting and
                    // wait for room, as for a file read in order.
                    const bool video = !m.videoBacklog.empty();
                    PacketPtr p = m.takeFront(video ? m.videoBacklog : m.soundBacklog);
                    if (avcodec_send_packet(video ? m.video.get() : m.audio.get(), p.get()) < 0)
                        logLine(6, "CPlayerDecoder - a damaged packet was skipped");
                    p.reset();
                    if (video) decodeVideo(dropBefore, serial);
                    else decodeSound(dropBefore, serial);
                    continue;
                }
                const int r = av_read_frame(m.format.get(), m.packet.get());
                if (r < 0) {
                    // End of file, or a file cut off: what was read is played, then the end.
                    if (r != AVERROR_EOF) logLine(5, "CPlayerDecoder - reading stopped: " + avError(r));
                    readToEnd = true;
                    continue;
                }
                const int index = m.packet->stream_index;
                std::deque<PacketPtr>* backlog = index == m.videoIndex                ? &m.videoBacklog
                                                 : index == m.audioIndex && m.audio ? &m.soundBacklog
                                                                                    : nullptr;
                if (backlog) {
                    PacketPtr p(av_packet_alloc());
                    if (!p) throw std::runtime_error("out of memory for a packet");
                    av_packet_move_ref(p.get(), m.packet.get());
                    m.backlogBytes += static_cast<std::size_t>(std::max(p->size, 0));
                    backlog->push_back(std::move(p));
                } else {
                    av_packet_unref(m.packet.get());
                }
                continue;
            }
            if (readToEnd && m.videoBacklog.empty() && m.soundBacklog.empty()) {
                if (m.video && avcodec_send_packet(m.video.get(), nullptr) >= 0) decodeVideo(dropBefore, serial);
                if (m.audio && avcodec_send_packet(m.audio.get(), nullptr) >= 0) decodeSound(dropBefore, serial);
                VideoPicture endPic;
                endPic.serial = serial;
                endPic.end = true;
                pictures_.push(endPic);
                if (info_.hasSound) {
                    SoundBlock endBlock;
                    endBlock.serial = serial;
                    endBlock.end = true;
                    sound_.push(std::move(endBlock));
                }
                ended = true;
                continue;
            }
            // Both queues are full (or the one with packets waiting is): the player takes
            // a picture every frame period.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const std::exception& e) {
        logLine(2, std::string("CPlayerDecoder::run - ") + e.what());
        VideoPicture endPic;
        endPic.serial = serial_.load();
        endPic.end = true;
        pictures_.push(endPic);
    } catch (...) {
        logLine(2, "CPlayerDecoder::run - unknown error");
    }
}

void CPlayerDecoder::doSeek(double target) {
    Media& m = *media_;
    const auto ts = static_cast<std::int64_t>((target + m.startTime) * AV_TIME_BASE);
    // Backwards to the key frame before the target; decoding runs up to the target.
    if (av_seek_frame(m.format.get(), -1, ts, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(m.format.get(), -1, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
    m.clearBacklog();
    if (m.video) avcodec_flush_buffers(m.video.get());
    if (m.audio) avcodec_flush_buffers(m.audio.get());
    if (m.swr) swr_init(m.swr.get());
}

void CPlayerDecoder::decodeVideo(double dropBefore, int serial) {
    Media& m = *media_;
    while (!stop_ && serial == serial_.load()) {
        const int r = avcodec_receive_frame(m.video.get(), m.frame.get());
        if (r < 0) return;  // needs more input, or drained
        std::int64_t ts = m.frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = m.frame->pts;
        const double pts = ts == AV_NOPTS_VALUE ? 0 : ts * av_q2d(m.videoBase) - m.startTime;
        // Half a frame of slack: the picture on screen at the target is kept.
        const double half = info_.frameRate > 0 ? 0.5 / info_.frameRate : 0.02;
        if (pts + half >= dropBefore) emitPicture(pts, serial);
        av_frame_unref(m.frame.get());
    }
}

void CPlayerDecoder::emitPicture(double pts, int serial) {
    Media& m = *media_;
    AVFrame* f = m.frame.get();
    const int w = outWidth_.load(), h = outHeight_.load();
    if (!m.sws || w != m.swsWidth || h != m.swsHeight || f->width != m.swsSrcW || f->height != m.swsSrcH ||
        f->format != m.swsSrcFormat) {
        // Bilinear: close to ffplay's default look at a fraction of bicubic's cost.
        m.sws.reset(sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                   AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!m.sws) throw std::runtime_error("no picture conversion to " + std::to_string(w) + "x" + std::to_string(h));
        m.swsWidth = w;
        m.swsHeight = h;
        m.swsSrcW = f->width;
        m.swsSrcH = f->height;
        m.swsSrcFormat = f->format;
    }
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull()) throw std::runtime_error("out of memory for a picture");
    std::uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    int stride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(m.sws.get(), f->data, f->linesize, 0, f->height, dst, stride);
    VideoPicture pic;
    pic.serial = serial;
    pic.pts = pts;
    pic.image = std::move(image);
    pictures_.push(std::move(pic));
}

void CPlayerDecoder::decodeSound(double dropBefore, int serial) {
    Media& m = *media_;
    while (!stop_ && serial == serial_.load()) {
        const int r = avcodec_receive_frame(m.audio.get(), m.frame.get());
        if (r < 0) return;
        AVFrame* f = m.frame.get();
        std::int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = f->pts;
        double pts = ts == AV_NOPTS_VALUE ? -1 : ts * av_q2d(m.audioBase) - m.startTime;
        const int maxOut = swr_get_out_samples(m.swr.get(), f->nb_samples);
        SoundBlock block;
        block.serial = serial;
        block.pcm.resize(static_cast<std::size_t>(std::max(maxOut, 0)) * info_.channels * 2);
        std::uint8_t* out[1] = {block.pcm.data()};
        const int n = swr_convert(m.swr.get(), out, maxOut, const_cast<const std::uint8_t**>(f->extended_data),
                                  f->nb_samples);
        av_frame_unref(f);
        if (n <= 0) continue;
        block.pcm.resize(static_cast<std::size_t>(n) * info_.channels * 2);
        if (pts < 0) pts = dropBefore;
        const std::size_t frameBytes = static_cast<std::size_t>(info_.channels) * 2;
        if (pts < dropBefore) {
            // Cut the part before the seek target so that sound and picture start together.
            const auto skip = static_cast<std::size_t>((dropBefore - pts) * info_.sampleRate) * frameBytes;
            if (skip >= block.pcm.size()) continue;
            block.pcm.erase(block.pcm.begin(), block.pcm.begin() + static_cast<std::ptrdiff_t>(skip));
            pts = dropBefore;
        }
        block.pts = pts;
        sound_.push(std::move(block));
    }
}

}  // namespace player
