// What a recording takes from the settings for MP4: its own rate (1..60, else 30)
// and size (0x0, or half a size, is the screen's), the MP4 work file; FLV keeps its own.
#include <gtest/gtest.h>

#include "common/config/CConfig.h"
#include "engine/media/RecordingSettings.h"

namespace {

// The cases cover both ends of the valid rate range, rates that are zero, too high, negative or
// not a number, and sizes with one side zero or negative. For example, rate "25" with 1280x0 gives
// rate 25 and size 0x0, because the whole size falls back and not just the bad side.
TEST(RecordingSettingsMp4, RateAndSizeComeFromTheMp4Settings) {
    struct Case {
        const char* rate;
        int width, height;
        int wantRate, wantWidth, wantHeight;
    };
    for (const Case c : {Case{"30", 0, 0, 30, 0, 0}, Case{"60", 1280, 720, 60, 1280, 720},
                         Case{"1", 640, 360, 1, 640, 360}, Case{"0", 0, 0, 30, 0, 0},
                         Case{"61", 0, 0, 30, 0, 0}, Case{"-5", 0, 0, 30, 0, 0}, Case{"abc", 0, 0, 30, 0, 0},
                         Case{"25", 1280, 0, 25, 0, 0}, Case{"25", -4, 720, 25, 0, 0}}) {
        SCOPED_TRACE(std::string(c.rate) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        CConfig cfg(CConfig::Program::Recorder);
        cfg.mp4Recording = true;
        cfg.mp4FrameRate = c.rate;
        cfg.mp4Width = c.width;
        cfg.mp4Height = c.height;
        // The FLV rate is set to 7 so that a 7 showing up in the result would mean the FLV setting
        // leaked into MP4; no case expects 7.
        cfg.frameRate = "7";
        const RecordingSettings s = RecordingSettings::forRecording(cfg);
        EXPECT_TRUE(s.mp4);
        EXPECT_EQ(s.frameRate, c.wantRate);
        EXPECT_EQ(s.width, c.wantWidth);
        EXPECT_EQ(s.height, c.wantHeight);
        // Only the last 12 characters are compared, so the work file's folder can be anything as
        // long as the path has at least 12 characters.
        EXPECT_EQ(s.workFile.substr(s.workFile.size() - 12), "KivexWrk.mp4");
    }
}

// The expected rate 7 and size 640x480 are not set here, so they come from the Recorder
// configuration as constructed; the mp4FrameRate of "30" must be ignored because mp4Recording
// stays unset.
TEST(RecordingSettingsMp4, FlvAndAviKeepTheirOwnRateAndSize) {
    for (const bool avi : {false, true}) {
        CConfig cfg(CConfig::Program::Recorder);
        cfg.alternateEncoding = avi;
        cfg.mp4FrameRate = "30";
        const RecordingSettings s = RecordingSettings::forRecording(cfg);
        EXPECT_FALSE(s.mp4);
        EXPECT_EQ(s.frameRate, 7);
        EXPECT_EQ(s.width, 640);
        EXPECT_EQ(s.height, 480);
        EXPECT_EQ(s.workFile.substr(s.workFile.size() - 12), avi ? "KivexWrk.avi" : "KivexWrk.flv");
    }
}

}  // namespace
