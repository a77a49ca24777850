// The sound while recording, as the person recording sees it: the microphone's level
// meter on the Control Pad moves with what it hears, and a microphone that stays
// silent for five seconds brings the warning, once.
#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiSound : public RecorderUiTest {};

// With LUMORA_SOUND_SHOTS=<folder>: the pad as it is now, as <name>.png (for the docs).
void padPicture(const Face& f, const std::string& name) {
    const char* folder = std::getenv("LUMORA_SOUND_SHOTS");
    if (!folder) return;
    const auto& p = f.pad();
    const std::string size = std::to_string(p["w"].asInt()) + "x" + std::to_string(p["h"].asInt());
    const std::string at = std::string(std::getenv("DISPLAY")) + "+" + std::to_string(p["x"].asInt()) + "," +
                           std::to_string(p["y"].asInt());
    proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size", size, "-i", at,
                   "-frames:v", "1", std::string(folder) + "/" + name + ".png"},
                  20000);
}

int levelOf(const Face& f, const std::string& bar) {
    const auto c = f.padControl(bar);
    return c && c->visible ? std::atoi(c->text.c_str()) : -1;
}

TEST_F(RecorderUiSound, MeterFollowsTheMicrophoneAndSilenceIsWarnedOnce) {
    startDorvin();
    waitPadFace(gui::Ready);
    // The "microphone" is the test sink's monitor: a tone first, then nothing.
    audiotest::Tone tone(440, 2.5);
    ASSERT_TRUE(tone.ok());
    recordFromPad();

    int loudest = -1;
    Face f = waitFace(
        [&](const Face& x) {
            loudest = std::max(loudest, levelOf(x, "barSoundMic"));
            return loudest >= 50;
        },
        kStepMs, "the microphone's meter to show the tone");
    EXPECT_GE(loudest, 50) << f.raw();
    padPicture(f, "pad-sound-meter");
    EXPECT_FALSE(f.padControl("barSoundDesktop")) << "the desktop is not recorded: no meter for it";

    // The tone ends; five seconds later the warning is on the pad.
    f = waitFace(
        [](const Face& x) {
            const auto c = x.padControl("lblSoundMic");
            return c && c->text == "The microphone is silent";
        },
        12000, "the silence warning");
    EXPECT_FALSE(f.padControl("barSoundMic")) << "the warning takes the meter's place";
    padPicture(f, "pad-sound-silent");
    proctest::sleepMs(1500);
    clickPad("btn1056");
    f = waitState(gui::Captured);
    EXPECT_FALSE(f.padControl("lblSoundMic")) << "the meter goes with the recording";
    const std::string log = engineLog();
    std::size_t warnings = 0;
    for (std::size_t at = log.find("Sound warning: The microphone is silent"); at != std::string::npos;
         at = log.find("Sound warning: The microphone is silent", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << "said once a recording";
}

}  // namespace
}  // namespace uitest
