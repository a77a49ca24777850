// libFuzzer target: a corrupt or hostile recording handed to the editor, as
// `lumora trim` and a voice-over merge do: measuring it, cutting the segment at the
// start mark, writing the trimmed file and merging it with a voice-over. Every
// operation may refuse the file with UException; a crash, a sanitizer report or any
// other exception is a finding, and so is a refused trim that leaves its target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "common/UException.h"
#include "engine/media/FlashVideoEncoder.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("DISPLAY");
    ::unsetenv("LUMORA_DATA_DIR");
    av_log_set_level(AV_LOG_QUIET);
    (void)fuzzsupport::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes pick the marks (tenths of a second), the rest is the file.
    if (size < 2) return 0;
    const int startMs = data[0] * 100;
    const int endMs = startMs + 100 + data[1] * 100;
    const std::string source = fuzzsupport::writeInput("rec.flv", data + 2, size - 2);
    const std::string dir = fuzzsupport::folder();
    const std::string segment = dir + "segment.flv", target = dir + "trimmed.flv", merged = dir + "merged.flv";
    std::error_code ec;
    for (const std::string& f : {segment, target, merged}) std::filesystem::remove(f, ec);

    VideoSizeInfo info;
    (void)FlashVideoEncoder::getVideoSize(source, true, info);
    try {
        FlashVideoEncoder cutter;
        const int64_t keyFrame = cutter.make_segment(source, segment, startMs);
        FlashVideoEncoder trimmer;
        try {
            trimmer.trim_flv_file(source, target, segment, keyFrame, startMs, endMs);
        } catch (const UException&) {
            if (std::filesystem::exists(target, ec)) std::abort();
        }
    } catch (const UException&) {
    }
    try {
        FlashVideoEncoder merger;
        merger.merge_flv_files_with_map(source, source, merged, VoiceOverMap{{0.5, 200}, {1.0, 0}});
    } catch (const UException&) {
    }
    return 0;
}
