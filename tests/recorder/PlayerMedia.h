#pragma once
// Recordings for the player tests, made with the ffmpeg program in the formats
// the engine writes (FLV: Sorenson H.263 + MP3; AVI: MJPEG + MP2), and the
// reference pictures and lengths ffmpeg and ffprobe give for them.
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace recorder_tests {

inline bool runTool(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(out ? QProcess::SeparateChannels : QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return false;
    p.closeWriteChannel();
    QByteArray collected;
    // Generous: the machine is shared and the tests run under the sanitizers.
    while (!p.waitForFinished(200)) {
        collected += p.readAllStandardOutput();
        if (p.state() == QProcess::NotRunning) break;
    }
    collected += p.readAllStandardOutput();
    if (out) *out = collected;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

enum class Profile { Flv, FlvLossless, Avi, Mp4 };

// A moving test picture (testsrc: a frame counter and a sweeping bar) with a
// 1 kHz tone, key frames every second.
inline bool makeRecording(const QString& path, int width, int height, int seconds, int fps, Profile profile) {
    QStringList a{"-v", "error", "-y",
                  "-f", "lavfi", "-i",
                  QString("testsrc=size=%1x%2:rate=%3:duration=%4").arg(width).arg(height).arg(fps).arg(seconds),
                  "-f", "lavfi", "-i", QString("sine=frequency=1000:sample_rate=44100:duration=%1").arg(seconds),
                  "-ac", "2", "-g", QString::number(fps)};
    if (profile == Profile::Mp4)
        a << "-c:v" << "libx264" << "-preset" << "veryfast" << "-tune" << "zerolatency" << "-crf" << "21"
          << "-pix_fmt" << "yuv420p" << "-c:a" << "aac" << "-b:a" << "128k" << "-movflags" << "+faststart";
    else if (profile == Profile::Avi)
        a << "-c:v" << "mjpeg" << "-q:v" << "3" << "-pix_fmt" << "yuvj420p" << "-c:a" << "mp2" << "-b:a" << "128k";
    else if (profile == Profile::FlvLossless)
        a << "-c:v" << "flashsv" << "-pix_fmt" << "bgr24" << "-c:a" << "libmp3lame" << "-b:a" << "64k";
    else
        a << "-c:v" << "flv1" << "-q:v" << "3" << "-c:a" << "libmp3lame" << "-b:a" << "64k";
    a << path;
    return runTool("ffmpeg", a);
}

// Every picture of the file as the player's RGB32 at the given size.
inline std::vector<QImage> referencePictures(const QString& path, int width, int height) {
    QByteArray raw;
    const QString scale = QString("scale=%1:%2:flags=bilinear").arg(width).arg(height);
    if (!runTool("ffmpeg", {"-v", "error", "-i", path, "-vf", scale, "-f", "rawvideo", "-pix_fmt", "bgra", "-"}, &raw))
        return {};
    std::vector<QImage> out;
    const qsizetype frame = qsizetype(width) * height * 4;
    for (qsizetype at = 0; at + frame <= raw.size(); at += frame) {
        QImage img(reinterpret_cast<const uchar*>(raw.constData() + at), width, height, width * 4,
                   QImage::Format_RGB32);
        out.push_back(img.copy());
    }
    return out;
}

// Mean absolute difference per channel of two pictures of the same size.
inline double pictureDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 1e9;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const auto* p = reinterpret_cast<const uchar*>(x.constScanLine(r));
        const auto* q = reinterpret_cast<const uchar*>(y.constScanLine(r));
        for (int i = 0; i < x.width() * 4; ++i) {
            if (i % 4 == 3) continue;
            sum += std::abs(int(p[i]) - int(q[i]));
        }
    }
    return sum / (double(x.width()) * x.height() * 3);
}

// The container's length in seconds as ffprobe reads it; -1 when it cannot.
inline double probeDuration(const QString& path) {
    QByteArray out;
    if (!runTool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path},
                 &out))
        return -1;
    bool ok = false;
    const double d = out.trimmed().toDouble(&ok);
    return ok ? d : -1;
}

// The FLV at `in` with its sound moved `lagMs` later in file order, times untouched:
// each sound tag is written just before the first picture tag more than lagMs after
// it, as a recorder does whose sound arrives in bursts. False when `in` is no FLV.
inline bool delaySoundInFileOrder(const QString& in, const QString& out, int lagMs) {
    QFile f(in);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray d = f.readAll();
    if (d.size() < 13 || !d.startsWith("FLV")) return false;
    const auto u8 = [&](qsizetype i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
    const qsizetype headerEnd = qsizetype(u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8)) + 4;
    struct Tag {
        int type;
        std::int64_t ms;
        QByteArray bytes;  // the tag and its trailing size
    };
    std::vector<Tag> tags;
    for (qsizetype at = headerEnd; at + 11 <= d.size();) {
        const qsizetype size = qsizetype(u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3));
        const std::int64_t ms = std::int64_t(u8(at + 7) << 24 | u8(at + 4) << 16 | u8(at + 5) << 8 | u8(at + 6));
        if (at + 11 + size + 4 > d.size()) return false;
        tags.push_back({int(u8(at)), ms, d.mid(at, 11 + size + 4)});
        at += 11 + size + 4;
    }
    QByteArray result = d.left(headerEnd);
    std::vector<const Tag*> held;  // sound tags not yet written
    for (const Tag& t : tags) {
        if (t.type == 8) {
            held.push_back(&t);
            continue;
        }
        while (!held.empty() && held.front()->ms + lagMs < t.ms) {
            result += held.front()->bytes;
            held.erase(held.begin());
        }
        result += t.bytes;
    }
    for (const Tag* t : held) result += t->bytes;
    QFile o(out);
    return o.open(QIODevice::WriteOnly | QIODevice::Truncate) && o.write(result) == result.size();
}

// Pictures before the first sound packet in file order.
inline int picturesBeforeFirstSound(const QString& path) {
    QByteArray out;
    if (!runTool("ffprobe", {"-v", "error", "-show_entries", "packet=codec_type", "-of", "csv=p=0", path}, &out))
        return -1;
    int n = 0;
    for (const QByteArray& line : out.split('\n')) {
        if (line.trimmed() == "audio") return n;
        if (line.trimmed() == "video") ++n;
    }
    return n;
}

}  // namespace recorder_tests
