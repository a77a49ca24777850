// libFuzzer target: the engine's reader of an upload parameters file ("UP<seconds>.xml"),
// which any program of the user can drop into the work folder. A crash or sanitizer
// report is a finding; so is a job read from a file that, written back by the
// recorder's writer, no longer reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/net/CXMLParser.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzzsupport::writeInput("UP1.xml", data, size);
    net::UploadParameters p;
    if (!net::CXMLParser::parseUploadParameters(path, p)) return 0;
    const std::string text = net::formatUploadParameters(p);
    const std::string again = fuzzsupport::writeInput("UP2.xml", reinterpret_cast<const std::uint8_t*>(text.data()),
                                                      text.size());
    net::UploadParameters q;
    if (!net::CXMLParser::parseUploadParameters(again, q)) std::abort();
    if (q.lumFilename != p.lumFilename || q.duration != p.duration || q.secure != p.secure) std::abort();
    return 0;
}
