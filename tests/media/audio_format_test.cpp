// Format choice, block sizes and result texts of the wave audio manager.
#include <gtest/gtest.h>

#include "engine/media/CWaveAudioMgr.h"
#include "common/UException.h"
#include "engine/media/WaveResult.h"

using platform::AudioFormat;

namespace {
// These predicates stand in for a server's acceptance test when choosing a format.
bool acceptsAll(const AudioFormat&) { return true; }
bool acceptsNone(const AudioFormat&) { return false; }
bool only44kStereo16(const AudioFormat& f) { return f == AudioFormat{2, 16, 44100}; }
bool only8Bit(const AudioFormat& f) { return f.bitsPerSample == 8; }
bool no22k(const AudioFormat& f) { return f.samplesPerSecond != 22050; }
}  // namespace

// chooseFormat returns the first accepted format in its preference order, and false when none is
// accepted. Mono 16-bit 22050 Hz is tried before 44.1 kHz stereo, 8-bit 22050 Hz and 11025 Hz.
TEST(AudioFormatChoice, FirstAcceptedFormatInPreferenceOrder) {
    struct Case {
        const char* name;
        bool (*accepts)(const AudioFormat&);
        AudioFormat expected;
    } cases[] = {
        {"any server", acceptsAll, {1, 16, 22050}},
        {"44.1 kHz stereo only", only44kStereo16, {2, 16, 44100}},
        {"8-bit only", only8Bit, {1, 8, 22050}},
        {"no 22.05 kHz", no22k, {1, 16, 11025}},
    };
    for (const auto& c : cases) {
        AudioFormat f;
        ASSERT_TRUE(CWaveAudioMgr::chooseFormat(c.accepts, f)) << c.name;
        EXPECT_EQ(f, c.expected) << c.name;
    }
    AudioFormat f;
    EXPECT_FALSE(CWaveAudioMgr::chooseFormat(acceptsNone, f));
}

TEST(AudioFormatChoice, ServerAcceptsEveryListedPcmFormat) {
    // The server resamples, so the preferred format is always the first.
    AudioFormat f;
    // The real check accepts the preferred format, but rejects 24 bits, zero channels and a zero
    // rate.
    ASSERT_TRUE(CWaveAudioMgr::chooseFormat(&platform::audioFormatAccepted, f));
    EXPECT_EQ(f, (AudioFormat{1, 16, 22050}));
    EXPECT_FALSE(platform::audioFormatAccepted({1, 24, 22050}));
    EXPECT_FALSE(platform::audioFormatAccepted({0, 16, 22050}));
    EXPECT_FALSE(platform::audioFormatAccepted({1, 16, 0}));
}

// A request of 0 gives a fifteenth of a second: 44100 × 4 / 15 = 11760, and 11025 × 1 / 15 = 735.
// Other requests round up to whole sample frames of channels × bytes per sample. With stereo
// 16-bit the frame is 4 bytes, so 1001 becomes 1004 and 3 becomes 4.
TEST(AudioBufferSize, DefaultIsAFifteenthOfASecondAndSizesAreWholeSampleFrames) {
    struct Case {
        AudioFormat format;
        unsigned requested;
        unsigned expected;
    } cases[] = {
        {{1, 16, 22050}, 0, 2940},      // 22050 x 2 / 15
        {{2, 16, 22050}, 1001, 1004},   // rounded up to block align 4
        {{2, 16, 44100}, 0, 11760},
        {{1, 16, 22050}, 2304, 2304},   // one MP3 frame: taken as it is
        {{1, 8, 11025}, 0, 735},
        {{2, 16, 11025}, 3, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWaveAudioMgr::bufferSizeFor(c.format, c.requested), c.expected)
            << c.format.channels << "ch " << c.format.bitsPerSample << "bit "
            << c.format.samplesPerSecond << " Hz, requested " << c.requested;
}

// Known numbers map to fixed texts. Any other number, including ones above the int range, gives
// "Unknown error, number N".
TEST(WaveResultText, TextsByResultNumber) {
    struct Case {
        unsigned result;
        const char* text;
    } cases[] = {
        {1, "Unspecified multimedia error"},
        {2, "Specified device identifier is out of range"},
        {6, "No device driver is present"},
        {12, "Handle being used simultaneously on another thread (eg callback)"},
        {32, "Attempted to open with an unsupported waveform-audio format."},
        {34, "The buffer pointed to by the pwh parameter hasn't been prepared."},
        {13, "Unknown error, number 13"},
        {4000000000u, "Unknown error, number 4000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(waveResultText(c.result), c.text) << c.result;
}

// waveCheck accepts both a plain number and an AudioStatus. It throws only on failure, and the
// exception text is the result's text without the detail string.
TEST(WaveResultText, CheckThrowsTheTextOnlyOnFailure) {
    EXPECT_NO_THROW(waveCheck(0u));
    try {
        waveCheck(platform::AudioStatus{platform::AudioResult::BadDeviceId, "detail"});
        FAIL() << "no exception";
    } catch (const UException& e) {
        EXPECT_STREQ(e.what(), "Specified device identifier is out of range");
    }
}
