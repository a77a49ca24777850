#pragma once
// The recorder's player window (dialog 229): plays one recording with its sound,
// reports its state and time to the frame as actions, and in trim mode carries
// the two sliders, the green kept part and the Trim button.
#include <QDialog>
#include <QImage>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recorder/player/CPlayerDecoder.h"
#include "recorder/player/PlayerClock.h"

class QLabel;
class QFrame;
class QPushButton;
class QSlider;
class QSpinBox;
class QTimer;

namespace player {

class CPlayerSound;
class PictureArea;

// Player states as the frame knows them.
enum PlayState : int { StatePaused = 0, StatePlaying = 2, StateCompleted = 3 };

class CFlashViewer : public QDialog {
    Q_OBJECT
public:
    // source, action, p1, p2, p3: the frame's post().
    using Post = std::function<void(int, int, int, int, int)>;

    struct Options {
        std::string path;
        int width = 0;   // of the video
        int height = 0;
        int length = 0;  // whole seconds, as the engine measured it
        bool trim = false;
        bool silent = false;
        QString title;      // language text 110
        QString trimText;   // the Trim button
        QString loadError;  // language text 351
    };

    CFlashViewer(Options options, Post post, QWidget* parent = nullptr);
    ~CFlashViewer() override;

    // Opens the file and starts playing (the movie's autostart).
    void load();
    // The frame takes the window down itself: no close action is sent afterwards.
    void detach() { post_ = nullptr; }

    // The movie's calls: "playpause" toggles (and replays after the end).
    void sendEvent(const QString& name, const QString& argument = {});
    void play();
    void pause();
    void seek(double seconds);

    int state() const { return state_; }
    const std::string& path() const { return opt_.path; }
    bool loaded() const { return decoder_ != nullptr; }
    double position() const { return clock_.now(); }
    double duration() const;
    // The picture on screen and its time (tests and the benchmark look at it).
    const QImage& shownImage() const { return shown_.image; }
    double shownTime() const { return shown_.pts; }
    int picturesShown() const { return picturesShown_; }
    // For every picture put on screen while playing: its time minus the clock's
    // (the sound heard) at that moment, in seconds.
    const std::vector<double>& offsets() const { return offsets_; }

    // Trim view arithmetic, exposed for the frame's tests: the marks in ms.
    int trimStart() const;
    int trimEnd() const;
    QRect trimBar() const;  // L..R, the ends of the bar

protected:
    void closeEvent(QCloseEvent* e) override;
    void done(int r) override;
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void buildControls();
    void tick();
    void scheduleTick();
    void setState(int s);
    void reportTime(bool force);
    void getUpdate(const QString& type, int a, int b, bool two);
    void onLeftMoved(int p);
    void onRightMoved(int q);
    void placeKeptPart();
    void trimPressed();
    void failed(const std::string& why);
    void send(int source, int action, int p1 = 0, int p2 = 0, int p3 = 0);

    Options opt_;
    Post post_;
    int areaW_ = 0, areaH_ = 0;  // the picture area (the video, shrunk to the screen)
    PlayerClock clock_;
    std::unique_ptr<CPlayerDecoder> decoder_;
    std::unique_ptr<CPlayerSound> sound_;  // after the decoder: it stops first
    VideoPicture shown_;
    bool videoEnded_ = false;
    bool showNextAnyway_ = false;  // after a seek while paused
    int state_ = -1;
    int lastElapsed_ = -1;
    int picturesShown_ = 0;
    std::vector<double> offsets_;
    bool closing_ = false;

    PictureArea* area_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QSlider* seekBar_ = nullptr;
    QLabel* timeLabel_ = nullptr;
    QSpinBox* left_ = nullptr;
    QSpinBox* right_ = nullptr;
    QFrame* bound_ = nullptr;
    QLabel* kept_ = nullptr;
    QPushButton* trimButton_ = nullptr;
    int keptLeft_ = 0, keptRight_ = 0;
    QTimer* timer_ = nullptr;
};

}  // namespace player
