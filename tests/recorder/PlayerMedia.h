#pragma once
// Recordings for the player tests, made with the ffmpeg program in the formats
// the engine writes (FLV: Sorenson H.263 + MP3; AVI: MJPEG + MP2), and the
// reference pictures and lengths ffmpeg and ffprobe give for them.
#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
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

enum class Profile { Flv, FlvLossless, Avi };

// A moving test picture (testsrc: a frame counter and a sweeping bar) with a
// 1 kHz tone, key frames every second.
inline bool makeRecording(const QString& path, int width, int height, int seconds, int fps, Profile profile) {
    QStringList a{"-v", "error", "-y",
                  "-f", "lavfi", "-i",
                  QString("testsrc=size=%1x%2:rate=%3:duration=%4").arg(width).arg(height).arg(fps).arg(seconds),
                  "-f", "lavfi", "-i", QString("sine=frequency=1000:sample_rate=44100:duration=%1").arg(seconds),
                  "-ac", "2", "-g", QString::number(fps)};
    if (profile == Profile::Avi)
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

}  // namespace recorder_tests
