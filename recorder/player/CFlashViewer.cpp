/*
 * A dialog that plays a media file. It has a picture area, an optional play, seek and time strip,
 * and an optional trim row whose green part marks what is kept. load opens the decoder, sizes its
 * output to the area, starts sound when there is some and the dialog is not silent, then plays. A
 * single-shot precise timer drives tick, which takes due pictures from the decoder's queue and
 * reschedules from the next picture's time against the clock. State changes and elapsed time go
 * through getUpdate, which logs an XML-style call and posts action 65 or 66; done posts a closing
 * action chosen by the mode.
 */
#include "recorder/player/CFlashViewer.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "common/log/Log.h"
#include "recorder/player/CPlayerSound.h"

namespace player {
namespace {

// The control strip under the picture and the trim row under that.
constexpr int kStripHeight = 20;
constexpr int kTrimHeight = 24;
// The trim row needs room for two up-downs, the bar and the button.
constexpr int kMinWidth = 240;
// A picture counts as due this early: half of a 60 Hz screen refresh, so a
// picture is never held back for a whole refresh by timer slack.
constexpr double kEarly = 0.008;
// An hour at 30 fps: the record of offsets stays bounded in a long session.
constexpr std::size_t kMaxOffsets = 108000;
// How far the keyboard's arrow keys jump.
constexpr double kArrowSeek = 5.0;

// Minutes, then seconds padded to two digits: 75 gives 1:15.
QString clockText(int s) { return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0')); }

}  // namespace

// The picture: drawn as the decoder converted it, centred when the area is wider.
class PictureArea : public QWidget {
public:
    explicit PictureArea(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setObjectName("picPlayer");
    }
    void setImage(const QImage& image) {
        image_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (image_.isNull()) {
            p.fillRect(rect(), Qt::black);
            return;
        }
        // Offsets that centre the picture; they are negative when the picture is larger than the
        // widget.
        const int x = (width() - image_.width()) / 2, y = (height() - image_.height()) / 2;
        // The widget paints opaquely, so it fills black wherever the picture leaves bars.
        if (x > 0 || y > 0) {
            p.fillRect(rect(), Qt::black);
        }
        // A picture that fits is drawn unscaled at the centre; a larger one is stretched to the
        // widget.
        if (image_.size() == size() || (x >= 0 && y >= 0)) {
            p.drawImage(QPoint(std::max(x, 0), std::max(y, 0)), image_);
        } else {
            // A picture converted for the size before a resize: scale it once.
            p.drawImage(rect(), image_);
        }
    }

private:
    QImage image_;
};

CFlashViewer::CFlashViewer(Options options, Post post, QWidget* parent)
    : QDialog(parent), opt_(std::move(options)), post_(std::move(post)) {
    setObjectName("dlg229");
    setWindowTitle(opt_.title);
    setAttribute(Qt::WA_QuitOnClose, false);
    // Shrink a video bigger than the screen so that the window and its controls fit.
    int vw = std::max(opt_.width, 2), vh = std::max(opt_.height, 2);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect avail = s->availableGeometry();
        const int extra = (opt_.silent ? 0 : kStripHeight) + (opt_.trim ? kTrimHeight : 0);
        // The room left for the frame and the controls. A scale under 1 shrinks both sides alike,
        // rounded down to even. Example: a 3840x1600 video on a 1920x1040 area with 44 pixels of
        // controls: the width gives 1904 / 3840, about 0.496, and the height gives 948 / 1600,
        // about 0.593. The width decides, and the height becomes 1600 * 0.496, about 793, made
        // even as 792.
        const double scale = std::min({1.0, (avail.width() - 16.0) / vw, (avail.height() - 48.0 - extra) / vh});
        if (scale > 0 && scale < 1.0) {
            vw = std::max(2, static_cast<int>(vw * scale) & ~1);
            vh = std::max(2, static_cast<int>(vh * scale) & ~1);
        }
    }
    // The area is never narrower than kMinWidth; a narrower picture is centred in it.
    areaW_ = std::max(vw, kMinWidth);
    areaH_ = vh;
    buildControls();
    const int h = areaH_ + (opt_.silent ? 0 : kStripHeight) + (opt_.trim ? kTrimHeight : 0);
    setFixedSize(areaW_, h);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect avail = s->availableGeometry();
        move(avail.center() - QPoint(areaW_ / 2, h / 2));
    }
    timer_ = new QTimer(this);
    // Single-shot: each tick schedules the next, so every delay can follow the next picture.
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
}

CFlashViewer::~CFlashViewer() {
    // post_ is cleared first, so nothing is posted while the sound and the decoder stop.
    post_ = nullptr;
    if (sound_) sound_->stop();
    if (decoder_) decoder_->stop();
    sound_.reset();
    decoder_.reset();
}

void CFlashViewer::buildControls() {
    const int w = areaW_, h = areaH_;
    area_ = new PictureArea(this);
    area_->setGeometry(0, 0, w, h);
    if (!opt_.silent) {
        playButton_ = new QPushButton(this);
        playButton_->setObjectName("btnPlayPause");
        playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
        playButton_->setGeometry(0, h, 32, kStripHeight);
        playButton_->setFocusPolicy(Qt::NoFocus);
        connect(playButton_, &QPushButton::clicked, this, [this] { sendEvent("playpause", "0"); });
        seekBar_ = new QSlider(Qt::Horizontal, this);
        seekBar_->setObjectName("sldSeek");
        seekBar_->setGeometry(36, h, w - 36 - 92, kStripHeight);
        // The seek bar counts in milliseconds, using the option's length until load learns the
        // real duration.
        seekBar_->setRange(0, std::max(opt_.length, 1) * 1000);
        seekBar_->setFocusPolicy(Qt::NoFocus);
        // A seek happens only when the slider is released, not while it is dragged.
        connect(seekBar_, &QSlider::sliderReleased, this, [this] { seek(seekBar_->value() / 1000.0); });
        timeLabel_ = new QLabel(this);
        timeLabel_->setObjectName("lblTime");
        timeLabel_->setAlignment(Qt::AlignCenter);
        timeLabel_->setGeometry(w - 90, h, 88, kStripHeight);
        timeLabel_->setText(clockText(0) + " / " + clockText(opt_.length));
    }
    if (!opt_.trim) return;
    left_ = new QSpinBox(this);
    left_->setObjectName("spn1322");
    left_->setRange(0, 100);
    left_->setValue(0);
    left_->setGeometry(25, h + 20, 57 - 25, 23);
    left_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    right_ = new QSpinBox(this);
    right_->setObjectName("spn1323");
    right_->setRange(0, 100);
    right_->setValue(100);
    right_->setGeometry(w - 77, h + 20, 32, 23);
    bound_ = new QFrame(this);
    bound_->setObjectName("lblTrimBound");
    bound_->setFrameShape(QFrame::Box);
    bound_->setGeometry(59, h + 27, (w - 79) - 59, 10);
    kept_ = new QLabel(this);
    kept_->setObjectName("lblTrimStatic");
    kept_->setFrameShape(QFrame::Box);
    kept_->setAutoFillBackground(true);
    QPalette pal = kept_->palette();
    pal.setColor(QPalette::Window, QColor(0x00, 0xFF, 0x00));
    kept_->setPalette(pal);
    trimButton_ = new QPushButton(opt_.trimText, this);
    trimButton_->setObjectName("btn1372");
    trimButton_->setGeometry(w - 42, h + 20, 39, 23);
    // The kept part starts as the whole bar.
    keptLeft_ = trimBar().left();
    keptRight_ = trimBar().right();
    placeKeptPart();
    connect(left_, &QSpinBox::valueChanged, this, [this](int p) { onLeftMoved(p); });
    connect(right_, &QSpinBox::valueChanged, this, [this](int q) { onRightMoved(q); });
    connect(trimButton_, &QPushButton::clicked, this, [this] { trimPressed(); });
}

// ---- playing ------------------------------------------------------------------

void CFlashViewer::load() {
    try {
        // If opening the decoder throws, the error box is shown instead of the video.
        decoder_ = std::make_unique<CPlayerDecoder>(opt_.path);
    } catch (const std::exception& e) {
        failed(e.what());
        return;
    }
    const MediaInfo& info = decoder_->info();
    // The picture fits the area with the video's own shape.
    const double scale = std::min(static_cast<double>(areaW_) / info.width, static_cast<double>(areaH_) / info.height);
    decoder_->setOutputSize(std::max(2, static_cast<int>(std::lround(info.width * scale)) & ~1),
                            std::max(2, static_cast<int>(std::lround(info.height * scale)) & ~1));
    if (seekBar_) seekBar_->setRange(0, static_cast<int>(duration() * 1000));
    // Silent (under a voice-over): no sound device at all, the picture runs on the wall clock.
    if (info.hasSound && !opt_.silent) {
        try {
            sound_ = std::make_unique<CPlayerSound>(*decoder_, clock_, opt_.silent);
        } catch (const std::exception& e) {
            // The picture plays on the wall clock.
            logLine(2, std::string("CFlashViewer - playing without sound: ") + e.what());
        }
    }
    // The clock starts at 0 and follows the sound only when a sound object exists.
    clock_.set(0, sound_ != nullptr);
    decoder_->start();
    if (sound_) sound_->start();
    show();
    raise();
    activateWindow();
    play();
}

void CFlashViewer::failed(const std::string& why) {
    logLine(2, "CFlashViewer - unable to play \"" + opt_.path + "\": " + why);
    show();
    // The dialog still shows, with a window-modal box that deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::Warning, "Lumora", opt_.loadError, QMessageBox::Ok, this);
    box->setObjectName("dlgPlayerError");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

double CFlashViewer::duration() const {
    // The decoder's duration is used once it is positive; before load, or when it reports none,
    // the option's length is used.
    if (decoder_ && decoder_->info().duration > 0) return decoder_->info().duration;
    return opt_.length;
}

void CFlashViewer::sendEvent(const QString& name, const QString& argument) {
    (void)argument;  // playpause ignores its argument, as the movie does
    if (name != "playpause" || !decoder_) return;
    if (state_ == StatePlaying) pause();
    else play();
}

void CFlashViewer::play() {
    if (!decoder_ || state_ == StatePlaying) return;
    // Playing after the end starts again from 0.
    if (state_ == StateCompleted) seek(0);
    clock_.setPaused(false);
    if (sound_) sound_->setPaused(false);
    if (playButton_) playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    setState(StatePlaying);
    reportTime(true);
    scheduleTick();
}

void CFlashViewer::pause() {
    if (!decoder_ || state_ != StatePlaying) return;
    clock_.setPaused(true);
    if (sound_) sound_->setPaused(true);
    if (playButton_) playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    setState(StatePaused);
}

void CFlashViewer::seek(double seconds) {
    if (!decoder_) return;
    seconds = std::clamp(seconds, 0.0, std::max(0.0, duration()));
    decoder_->seek(seconds);
    if (sound_) sound_->flush();
    // The clock is re-anchored at the target, and follows the sound only while the sound works.
    clock_.set(seconds, sound_ && !sound_->failed());
    videoEnded_ = false;
    // The first picture after a seek is shown even while paused.
    showNextAnyway_ = true;
    if (state_ == StateCompleted) {
        // A seek after the end waits paused at the new place.
        if (playButton_) playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
        setState(StatePaused);
    }
    reportTime(true);
    scheduleTick();
}

void CFlashViewer::scheduleTick() {
    if (!decoder_ || closing_) return;
    int delay = 50;  // paused: only a seek's first picture is waited for
    if (state_ == StatePlaying || showNextAnyway_) {
        VideoPicture next;
        if (decoder_->pictures().peek(next) && next.serial == decoder_->serial() && !next.end) {
            // Seconds until the picture is due, less kEarly. Example: due at 0.100 s with the
            // clock at 0.070 s gives about 22 ms.
            const double wait = next.pts - clock_.now() - kEarly;
            // Never longer than 40 ms: the clock may be re-anchored meanwhile.
            delay = std::clamp(static_cast<int>(wait * 1000), 0, 40);
            if (showNextAnyway_) delay = 0;
        } else {
            delay = 5;  // the decoder is behind or the queue holds the end
        }
    }
    timer_->start(delay);
}

void CFlashViewer::tick() {
    if (!decoder_ || closing_) return;
    const double now = clock_.now();
    VideoPicture next, due;
    bool have = false;
    auto& q = decoder_->pictures();
    while (q.peek(next)) {
        // Pictures of an older serial, from before a seek, are dropped.
        if (next.serial != decoder_->serial()) {
            q.tryPop(next);
            continue;
        }
        if (next.end) {
            // The end marker is taken only while playing or while waiting on a seek; while paused
            // it stays queued.
            if (state_ == StatePlaying || showNextAnyway_) {
                q.tryPop(next);
                videoEnded_ = true;
                showNextAnyway_ = false;
            }
            break;
        }
        if (showNextAnyway_ || (state_ == StatePlaying && next.pts <= now + kEarly)) {
            q.tryPop(due);
            have = true;
            if (showNextAnyway_) {
                showNextAnyway_ = false;
                break;
            }
            continue;  // a later one may be due too: show only the newest
        }
        break;
    }
    if (have) {
        shown_ = due;
        ++picturesShown_;
        // offsets_ records how early or late each played picture was shown, up to kMaxOffsets
        // entries.
        if (state_ == StatePlaying && offsets_.size() < kMaxOffsets) offsets_.push_back(due.pts - now);
        area_->setImage(due.image);
    }
    // Sound that died or is all played out must not hold the clock.
    if (sound_ && sound_->finished() && clock_.waiting()) clock_.stopWaiting();
    if (state_ == StatePlaying) {
        reportTime(false);
        // The length of one frame, or 0.1 s when the rate is unknown.
        const double frame = decoder_->info().frameRate > 0 ? 1.0 / decoder_->info().frameRate : 0.1;
        const bool soundDone = !sound_ || sound_->finished();
        // Sound that ends early or a sound thread that died must not hold the end back.
        if (videoEnded_ && (soundDone || now > shown_.pts + frame + 1.0)) {
            clock_.setPaused(true);
            if (sound_) sound_->setPaused(true);
            if (playButton_) playButton_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
            // The final report is the whole rounded duration with 0 remaining.
            const int total = static_cast<int>(std::lround(duration()));
            getUpdate("time", total, 0, true);
            setState(StateCompleted);
            return;
        }
    }
    scheduleTick();
}

void CFlashViewer::setState(int s) {
    // A repeated state is not reported again.
    if (s == state_) return;
    state_ = s;
    getUpdate("state", s, 0, false);
}

void CFlashViewer::reportTime(bool force) {
    const double total = duration();
    const double pos = std::clamp(clock_.now(), 0.0, total);
    const int elapsed = static_cast<int>(pos);
    if (seekBar_ && !seekBar_->isSliderDown()) seekBar_->setValue(static_cast<int>(pos * 1000));
    // The sound clock may step back a little when re-anchored: the reported time does not.
    if (!force && elapsed <= lastElapsed_) return;
    lastElapsed_ = elapsed;
    // Example: a total of 61.6 rounds to 62, so elapsed 10 leaves 52.
    const int remaining = std::max(0, static_cast<int>(std::lround(total)) - elapsed);
    getUpdate("time", elapsed, remaining, true);
}

void CFlashViewer::getUpdate(const QString& type, int a, int b, bool two) {
    // The label shows elapsed over elapsed plus remaining, which is the rounded total.
    if (type == "time" && timeLabel_) timeLabel_->setText(clockText(a) + " / " + clockText(a + b));
    QString request = "<invoke name=\"getUpdate\" returntype=\"xml\"><arguments><string>" + type +
                      "</string><number>" + QString::number(a) + "</number>";
    if (two) request += "<number>" + QString::number(b) + "</number>";
    request += "</arguments></invoke>";
    logLine(6, "FlashControl FlashCall Event Info: " + request.toStdString());
    // A time report posts action 66 with both numbers; any other type posts 65 with one. Both use
    // source 12.
    if (type == "time") send(12, 66, a, b);
    else send(12, 65, a);
}

void CFlashViewer::send(int source, int action, int p1, int p2, int p3) {
    // Once post_ has been cleared, nothing is posted.
    if (post_) post_(source, action, p1, p2, p3);
}

void CFlashViewer::closeEvent(QCloseEvent* e) { QDialog::closeEvent(e); }

void CFlashViewer::done(int r) {
    // closing_ makes the stops and the closing action happen once, even if done is called again.
    if (!closing_) {
        closing_ = true;
        timer_->stop();
        if (sound_) sound_->stop();
        if (decoder_) decoder_->stop();
        // Trim mode posts 104 and silent mode posts 71, both from source 12. Otherwise the dialog
        // posts action 89 from source 8.
        if (opt_.trim) send(12, 104);
        else if (opt_.silent) send(12, 71);
        else {
            send(8, 89);
            logLine(5, "Done playing file");
        }
    }
    QDialog::done(r);
}

void CFlashViewer::keyPressEvent(QKeyEvent* e) {
    // The silent replay has no controls: the voice-over's buttons drive it.
    if (opt_.silent && e->key() != Qt::Key_Escape) {
        QDialog::keyPressEvent(e);
        return;
    }
    switch (e->key()) {
        case Qt::Key_Space: sendEvent("playpause", "0"); return;
        // seek clamps the jump into 0..duration.
        case Qt::Key_Left: seek(position() - kArrowSeek); return;
        case Qt::Key_Right: seek(position() + kArrowSeek); return;
        default: QDialog::keyPressEvent(e);
    }
}

void CFlashViewer::resizeEvent(QResizeEvent* e) { QDialog::resizeEvent(e); }

// ---- trim view --------------------------------------------------------------------

QRect CFlashViewer::trimBar() const {
    // Left and right ends as the bar's rectangle gives them (right is exclusive).
    return QRect(QPoint(59, areaH_ + 27), QPoint(areaW_ - 79, areaH_ + 37));
}

void CFlashViewer::onLeftMoved(int p) {
    // Converts a percentage to a pixel along the bar. Example: L 59, R 561, p 50 gives 59 + 502 *
    // 50 / 100 = 310.
    const int L = trimBar().left(), R = trimBar().right();
    int edge = L + (R - L) * p / 100;
    // The left edge stays at least one pixel left of the right edge. The spin box is set back to
    // that edge's percentage with its signals blocked, so this handler is not re-entered.
    if (edge >= keptRight_) {
        edge = keptRight_ - 1;
        const QSignalBlocker block(left_);
        left_->setValue((edge - L) * 100 / (R - L));
    }
    keptLeft_ = edge;
    placeKeptPart();
}

void CFlashViewer::onRightMoved(int q) {
    const int L = trimBar().left(), R = trimBar().right();
    // The same conversion, measured back from the right end.
    int edge = R - (R - L) * (100 - q) / 100;
    if (edge <= keptLeft_) {
        edge = keptLeft_ + 1;
        const QSignalBlocker block(right_);
        // The distance from the right end, in percent, is rounded up before it is taken from 100.
        right_->setValue(100 - ((R - edge) * 100 + (R - L) - 1) / (R - L));
    }
    keptRight_ = edge;
    placeKeptPart();
}

void CFlashViewer::placeKeptPart() {
    if (!kept_) return;
    const QRect bar = trimBar();
    // The width is at least 1, and the height is one less than the bar's.
    kept_->setGeometry(keptLeft_, bar.top(), std::max(1, keptRight_ - keptLeft_), bar.height() - 1);
    kept_->raise();
}

int CFlashViewer::trimStart() const {
    if (!left_) return 0;
    // Percentage times length times 10, in milliseconds: with a 60 s length, 25 % gives 15000. 0 %
    // becomes 1.
    return std::max(1, left_->value() * opt_.length * 10);
}

int CFlashViewer::trimEnd() const {
    if (!right_) return 0;
    const int q = right_->value();
    // At 100 the end is the full length; below that it is one percent more than shown, so 50 % of
    // 60 s gives 30600.
    return (q == 100 ? 100 : q + 1) * opt_.length * 10;
}

// Posts source 5, action 60, with 1 and both bounds.
void CFlashViewer::trimPressed() { send(5, 60, 1, trimStart(), trimEnd()); }

}  // namespace player
