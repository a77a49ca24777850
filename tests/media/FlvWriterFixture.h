#pragma once
// Helpers for the writer's tests: synthetic pictures and tone, a recording loop shaped like
// the encoder thread's, and ffprobe/ffmpeg readers for the files written.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "engine/media/FlashVideoEncoder.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace flvtest {

inline std::string quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 65536> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int st = pclose(pipe);
    if (status) *status = st;
    return out;
}

using Row = std::map<std::string, std::string>;

// ffprobe -of csv=nk=0 prints "section,key=value,key=value" a line.
inline std::vector<Row> probe(const std::string& file, const std::string& args) {
    const std::string out = run("ffprobe -v error " + args + " -of csv=nk=0 " + quote(file) + " 2>/dev/null");
    std::vector<Row> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        Row row;
        std::istringstream fields(line);
        std::string field;
        bool first = true;
        while (std::getline(fields, field, ',')) {
            if (first) { row["section"] = field; first = false; continue; }
            const auto eq = field.find('=');
            if (eq != std::string::npos) row[field.substr(0, eq)] = field.substr(eq + 1);
        }
        rows.push_back(row);
    }
    return rows;
}

inline std::vector<Row> streams(const std::string& file) {
    return probe(file, "-show_entries stream=index,codec_type,codec_name,codec_tag,codec_tag_string,width,height,"
                       "r_frame_rate,avg_frame_rate,sample_rate,channels");
}

inline Row streamOf(const std::vector<Row>& rows, const std::string& type) {
    for (const Row& r : rows) {
        auto it = r.find("codec_type");
        if (it != r.end() && it->second == type) return r;
    }
    return {};
}

inline double formatDuration(const std::string& file) {
    auto rows = probe(file, "-show_entries format=duration");
    if (rows.empty() || !rows[0].count("duration")) return -1;
    return std::atof(rows[0]["duration"].c_str());
}

struct Packet {
    double pts = 0;
    double duration = 0;
    bool key = false;
};

inline std::vector<Packet> packets(const std::string& file, const char* select) {
    std::vector<Packet> out;
    for (Row& r : probe(file, std::string("-select_streams ") + select + " -show_entries packet=pts_time,duration_time,flags")) {
        Packet p;
        p.pts = std::atof(r["pts_time"].c_str());
        p.duration = std::atof(r["duration_time"].c_str());
        p.key = r["flags"].find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// The file's sound, decoded, mixed to mono at the given rate.
inline std::vector<int16_t> decodeAudio(const std::string& file, int rate) {
    const std::string raw = run("ffmpeg -v error -i " + quote(file) + " -map 0:a:0 -ac 1 -ar " + std::to_string(rate) +
                                " -f s16le - 2>/dev/null");
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// Frequency (Hz, 5 Hz steps from 100 to 4000) with the most energy in the samples:
// a plain DFT at each candidate is enough for one tone.
inline double dominantFrequency(const std::vector<int16_t>& s, size_t from, size_t count, int rate) {
    double best = 0, bestPower = -1;
    for (double f = 100; f <= 4000; f += 5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * f / rate;
        for (size_t i = 0; i < count && from + i < s.size(); ++i) {
            re += s[from + i] * std::cos(w * static_cast<double>(i));
            im += s[from + i] * std::sin(w * static_cast<double>(i));
        }
        const double p = re * re + im * im;
        if (p > bestPower) { bestPower = p; best = f; }
    }
    return best;
}

inline double rms(const std::vector<int16_t>& s, size_t from, size_t count) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < from + count && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// A moving pattern like a screen: a still gradient with a white square that travels with
// the frame number (Screen Video codes a picture whose every block changed as a key frame).
inline void paintPicture(AVFrame* pic, int frame) {
    const int left = (frame * 8) % pic->width;
    for (int y = 0; y < pic->height; ++y) {
        uint8_t* row = pic->data[0] + static_cast<ptrdiff_t>(y) * pic->linesize[0];
        for (int x = 0; x < pic->width; ++x) {
            const bool square = x >= left && x < left + 24 && y >= 20 && y < 44;
            row[3 * x + 0] = square ? 255 : static_cast<uint8_t>(x);
            row[3 * x + 1] = square ? 255 : static_cast<uint8_t>(y);
            row[3 * x + 2] = square ? 255 : static_cast<uint8_t>(x + y);
        }
    }
}

// The tags of an FLV file as stored: type (8 sound, 9 video), time in ms, the codec
// identifier of the tag's first byte and, for video, the frame type (1 key, 2 inter).
struct FlvTag {
    int type = 0;
    int64_t ms = 0;
    int codec = 0;
    int frameType = 0;
};

inline std::vector<FlvTag> flvTags(const std::string& file) {
    std::vector<FlvTag> tags;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return tags;
    std::vector<uint8_t> d;
    std::array<uint8_t, 65536> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) d.insert(d.end(), buf.begin(), buf.begin() + n);
    std::fclose(f);
    if (d.size() < 13 || d[0] != 'F' || d[1] != 'L' || d[2] != 'V') return tags;
    size_t pos = (size_t(d[5]) << 24 | size_t(d[6]) << 16 | size_t(d[7]) << 8 | d[8]) + 4;
    while (pos + 11 <= d.size()) {
        FlvTag t;
        t.type = d[pos] & 0x1f;
        const size_t size = size_t(d[pos + 1]) << 16 | size_t(d[pos + 2]) << 8 | d[pos + 3];
        t.ms = int64_t(d[pos + 7]) << 24 | int64_t(d[pos + 4]) << 16 | int64_t(d[pos + 5]) << 8 | d[pos + 6];
        if (pos + 11 + size > d.size()) break;
        if (size > 0) {
            const uint8_t first = d[pos + 11];
            if (t.type == 9) { t.codec = first & 0x0f; t.frameType = first >> 4; }
            if (t.type == 8) t.codec = first >> 4;
        }
        if (t.type == 8 || t.type == 9) tags.push_back(t);
        pos += 11 + size + 4;
    }
    return tags;
}

inline std::string fileBytes(const std::string& file) {
    std::string d;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return d;
    std::array<char, 65536> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) d.append(buf.data(), n);
    std::fclose(f);
    return d;
}

// The "duration" of the FLV's onMetaData (an AMF number), which the muxer fills in when it
// finishes the file; -1 when absent.
inline double flvMetaDuration(const std::string& file) {
    const std::string d = fileBytes(file);
    const size_t at = d.find("duration");
    if (at == std::string::npos || at + 8 + 9 > d.size() || d[at + 8] != 0) return -1;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<uint8_t>(d[at + 9 + i]);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline std::vector<FlvTag> flvTagsOf(const std::string& file, int type) {
    std::vector<FlvTag> out;
    for (const FlvTag& t : flvTags(file)) {
        if (t.type == type) out.push_back(t);
    }
    return out;
}

// Interleaved 16-bit tone; the phase continues from block to block.
struct Tone {
    double freq = 440;
    int rate = 44100;
    int channels = 2;
    int64_t n = 0;
    void fill(int16_t* buf, int frameBytes) {
        const int samples = frameBytes / 2 / channels;
        for (int i = 0; i < samples; ++i, ++n) {
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * freq * double(n) / rate));
            for (int c = 0; c < channels; ++c) buf[i * channels + c] = v;
        }
    }
};

struct RecordingSpec {
    FlvProfile profile;
    std::string file;
    int width = 320;
    int height = 240;
    int frameRate = 10;
    int frames = 30;
    int audioRate = 44100;  // 0: no sound
    int channels = 2;
    int maxQuantizer = 16;
};

// Records like the encoder thread: one picture per period at its real time, then sound
// until the sound clock reaches the picture clock.
inline void record(const RecordingSpec& spec) {
    FlashVideoEncoder w;
    AVFrame* pic = w.open_video(spec.profile.videoCodec, spec.width, spec.height, spec.profile.videoBitRate,
                                spec.frameRate, 6 * spec.frameRate, FlashVideoEncoder::kSourcePixelFormat,
                                spec.maxQuantizer);
    int frameBytes = 0;
    int16_t* samples = nullptr;
    if (spec.audioRate > 0) {
        samples = w.open_audio(spec.profile.audioCodec, FlashVideoEncoder::kAudioBitRate, spec.audioRate,
                               spec.channels, frameBytes);
    }
    w.open_flv_file(spec.file);
    Tone tone;
    tone.rate = spec.audioRate;
    tone.channels = spec.channels;
    const int64_t period = 1000000 / spec.frameRate;
    for (int i = 0; i < spec.frames; ++i) {
        paintPicture(pic, i);
        w.write_video_frame(pic, i * period);
        while (samples && w.audio_time() < w.video_time()) {
            tone.fill(samples, frameBytes);
            w.write_audio_frame(samples);
        }
    }
    EXPECT_GE(w.close_flv_file(), 0);
}

}  // namespace flvtest
