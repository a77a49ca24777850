// libFuzzer target: the settings file ("Kivex.xml"), which both programs read and
// which any program of the user can write. A crash or sanitizer report is a finding;
// so is a file that, once saved, does not read back as it was saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "common/config/CConfig.h"
#include "common/config/XmlUtil.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The settings as a report carries them (credentials, sealed afresh at each save, left out).
std::string shown(const CConfig& c) {
    TiXmlDocument doc;
    c.appendTo(doc, true);
    return xmlutil::print(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("DISPLAY");  // the display-mode defaults without a display
    (void)fuzzsupport::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CConfig first(CConfig::Program::Recorder);
    first.setBaseFolder(fuzzsupport::folder());
    const std::string path = first.filePath();
    const std::string name = path.substr(fuzzsupport::folder().size());
    static const bool made = [&] {
        return std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()) == 0;
    }();
    if (!made) std::abort();
    fuzzsupport::writeInput(name, data, size);
    first.load();
    if (!first.save()) return 0;
    CConfig second(CConfig::Program::Recorder);
    second.setBaseFolder(fuzzsupport::folder());
    second.load();
    if (!second.save()) std::abort();
    CConfig third(CConfig::Program::Recorder);
    third.setBaseFolder(fuzzsupport::folder());
    third.load();
    if (shown(second) != shown(third)) std::abort();
    return 0;
}
