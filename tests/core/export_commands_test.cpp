// The MP4 export's two commands: where the processor takes them and what it hands on.
#include <gtest/gtest.h>

#include "ProcessorFixture.h"
#include "common/EngineCodes.h"

using namespace codes;

// 114 starts an export only while no recording or playback runs (Standby, Editing);
// 115 cancels in any state, so a cancel is never lost to a state change.
TEST_F(ProcessorTest, ExportRunsWhenIdleOrEditingAndCancelAlways) {
    struct Case {
        int detailed;
        bool exportTaken;
    } cases[] = {
        {dstate::Ready, true},      {dstate::RecordingCaptured, true}, {dstate::Edit, true},
        {dstate::Recording, false}, {dstate::Playing, false},          {dstate::VoiceOver, false},
        {dstate::Trimming, false},  {dstate::Busy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detailed);
        workCalls().clear();
        post(cmd::SetDetailedState, c.detailed);
        post(cmd::ExportMp4, 1, 0, 0, 0, "/rec/a b.flv\n/out/a b.mp4");
        post(cmd::CancelExport);
        std::vector<std::string> want;
        if (c.exportTaken) want.push_back("startExport:/rec/a b.flv|/out/a b.mp4|replace");
        want.push_back("cancelExport");
        EXPECT_EQ(workCalls(), want);
    }
}

// A text that is not exactly two names fails at once with message 118 and starts nothing.
TEST_F(ProcessorTest, ExportWithoutTwoFileNamesIsRefused) {
    post(cmd::SetDetailedState, dstate::Ready);
    for (const char* text : {"", "/only/source.flv", "\n/out.mp4", "/in.flv\n", "/a.flv\n/b.mp4\n/c.mp4"}) {
        SCOPED_TRACE(text);
        workCalls().clear();
        drainOutbound();
        post(cmd::ExportMp4, 0, 0, 0, 0, text);
        EXPECT_TRUE(workCalls().empty());
        auto out = drainOutbound();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, msg::ExportFailed);
        EXPECT_EQ(out[0].eType, chan::Main);
    }
    workCalls().clear();
    post(cmd::ExportMp4, 0, 0, 0, 0, "/in.flv\n/out.mp4");
    EXPECT_EQ(workCalls(), std::vector<std::string>{"startExport:/in.flv|/out.mp4|keep"});
}

// A target ending in ".gif" (any case) is a GIF export: P2 and P3 carry the widest
// picture and the rate, a negative value counting as "the default" (0).
TEST_F(ProcessorTest, GifTargetStartsTheGifExportWithItsChoice) {
    post(cmd::SetDetailedState, dstate::Ready);
    struct Case {
        const char* text;
        int p2, p3;
        const char* call;
    } cases[] = {
        {"/in.flv\n/out.gif", 320, 5, "startGifExport:/in.flv|/out.gif|keep|320|5"},
        {"/in.flv\n/OUT.GIF", 0, 0, "startGifExport:/in.flv|/OUT.GIF|keep|0|0"},
        {"/in.flv\n/out.gif", -4, -1, "startGifExport:/in.flv|/out.gif|keep|0|0"},
        {"/in.flv\n/gif", 320, 5, "startExport:/in.flv|/gif|keep"},
        {"/in.flv\n/out.gif.mp4", 320, 5, "startExport:/in.flv|/out.gif.mp4|keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        workCalls().clear();
        post(cmd::ExportMp4, 0, c.p2, c.p3, 0, c.text);
        EXPECT_EQ(workCalls(), std::vector<std::string>{c.call});
    }
}
