// libFuzzer target: the engine's reader of the version file ("KivexVer.xml") from the
// update host. A crash or sanitizer report is a finding; so is an update announced
// without an installer address, or news at or below the last one already shown.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/net/CFileDownLoaderThread.h"

// The update check's report branch is not what is fuzzed here.
namespace net {
void sendUsageReport(NetContext&, const std::atomic<bool>*) {}
}  // namespace net

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the news already shown.
    const int lastMsgID = size ? data[0] % 8 : 0;
    net::UpdateInfo info;
    if (!net::parseVersionFile(text, "2.5.BETA", lastMsgID, info)) return 0;
    if (info.installerUrl.empty() != info.version.empty()) std::abort();
    if (info.highestMessage < lastMsgID) std::abort();
    std::string fileName;
    bool secure = false;
    (void)net::installerPathOnHost(info.installerUrl, "update.example", fileName, &secure);
    (void)net::VersionNumber::parse(info.version).compare(net::VersionNumber::parse("2.5.BETA"));
    return 0;
}
