// libFuzzer target: the engine's reader of the web service's answer to an upload
// (KivexService/UploadResponse), bytes straight from the network. A crash or
// sanitizer report is a finding; so is a failure without a text for the user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/net/CXMLParser.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzzsupport::writeInput("UploadResponse.xml", data, size);
    std::string lumURL, inviteURL, error;
    if (!net::CXMLParser::parseUploadResponse(path, "service.example", lumURL, inviteURL, error) && error.empty())
        std::abort();
    return 0;
}
