// libFuzzer target: both readers of the web service's log-on answer, bytes straight
// from the network: the recorder's (communities, categories, access options, upload
// addresses) and the command line's (the upload address). A crash or sanitizer
// report is a finding; so is the recorder's reader refusing without a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "recorder/share/KivexService.h"
#include "tools/LogonAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KivexService answer;
    const bool read = answer.readText(text, "service.example");
    if (!read && answer.error().empty()) std::abort();
    (void)cli::uploadUrlOfLogonAnswer(text, false);
    (void)cli::uploadUrlOfLogonAnswer(text, true);
    for (const KivexCommunity& c : answer.communities()) {
        for (const KivexCategory& k : c.categories) (void)k.title.size();
        for (const KivexAccessOption& o : c.accessOptions) (void)o.msg.size();
    }
    return 0;
}
